'use strict';
// The loader picks the module for the platform it is given, and says clearly
// when there is none.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { loadBinding, detectLibc } = require('../loader');
const { scratch } = require('./fixtures');

const root = path.join(__dirname, '..');
const LIST = 'supported platforms: linux-x64 and linux-arm64 with glibc 2.28 or later, win32-x64';

test('a platform without a module gets one Error naming it and the supported list', () => {
  const cases = [
    ['darwin', 'arm64', undefined, 'darwin-arm64 (macOS on arm64) yet'],
    ['darwin', 'x64', undefined, 'darwin-x64 (macOS on x64) yet'],
    ['win32', 'arm64', undefined, 'win32-arm64 (Windows on arm64) yet'],
    ['win32', 'ia32', undefined, 'win32-ia32'],
    ['freebsd', 'x64', undefined, 'freebsd-x64'],
    ['linux', 'x64', 'musl', 'linux-x64 with musl yet; the Linux modules need glibc'],
    ['linux', 'arm64', 'musl', 'linux-arm64 with musl yet; the Linux modules need glibc'],
    ['linux', 'riscv64', 'musl', 'linux-riscv64 with musl yet; the Linux modules need glibc'],
    ['linux', 'arm', 'glibc', 'linux-arm (C library: glibc)'],
    ['linux', 's390x', null, 'linux-s390x (C library: unknown)'],
  ];
  for (const [platform, arch, libc, what] of cases) {
    assert.throws(() => loadBinding({ platform, arch, libc, dir: root }), (err) => {
      assert.ok(err instanceof Error);
      assert.strictEqual(err.message, `voskel-reader: there is no native module for ${what}; ${LIST}`);
      return true;
    }, `${platform}-${arch} ${libc}`);
  }
});

test('a supported platform whose module file is missing names the file and the remedy', (t) => {
  const installed = scratch(t);
  const clone = scratch(t);
  fs.mkdirSync(path.join(clone, 'scripts'));
  fs.writeFileSync(path.join(clone, 'scripts', 'build.js'), '');
  const cases = [
    [installed, 'win32', 'x64', undefined, 'voskel-reader-win32-x64.node is missing; reinstall voskel-reader'],
    [installed, 'linux', 'arm64', 'glibc', 'voskel-reader-linux-arm64.node is missing; reinstall voskel-reader'],
    [clone, 'linux', 'x64', 'glibc', 'voskel-reader-linux-x64.node is missing; build it with "npm run build"'],
  ];
  for (const [dir, platform, arch, libc, message] of cases) {
    assert.throws(() => loadBinding({ platform, arch, libc, dir }), { message: `voskel-reader: ${message}` });
  }
});

test('this platform loads the package\'s module', () => {
  const binding = loadBinding({ platform: process.platform, arch: process.arch, dir: root });
  assert.strictEqual(typeof binding.read, 'function');
  assert.strictEqual(require('..').read, binding.read);
});

// A 64-bit little-endian ELF executable with one program header, PT_INTERP,
// naming `interpreter`.
function elfNaming(interpreter) {
  const name = Buffer.from(`${interpreter}\0`, 'latin1');
  const file = Buffer.alloc(64 + 56 + name.length);
  file.writeUInt32BE(0x7f454c46, 0);
  file[4] = 2; file[5] = 1; file[6] = 1;
  file.writeUInt16LE(2, 16); // ET_EXEC
  file.writeUInt16LE(62, 18);
  file.writeBigUInt64LE(64n, 32); // e_phoff
  file.writeUInt16LE(56, 54); // e_phentsize
  file.writeUInt16LE(1, 56); // e_phnum
  file.writeUInt32LE(3, 64); // PT_INTERP
  file.writeBigUInt64LE(120n, 64 + 8);
  file.writeBigUInt64LE(BigInt(name.length), 64 + 32);
  name.copy(file, 120);
  return file;
}

test('the C library is told from the loader the executable names', (t) => {
  const dir = scratch(t);
  const cases = [
    ['musl-node', elfNaming('/lib/ld-musl-x86_64.so.1'), 'musl'],
    ['musl-arm64-node', elfNaming('/lib/ld-musl-aarch64.so.1'), 'musl'],
    ['glibc-node', elfNaming('/lib64/ld-linux-x86-64.so.2'), 'glibc'],
    ['truncated', elfNaming('/lib/ld-musl-x86_64.so.1').subarray(0, 64), null],
    ['script', Buffer.from('#!/bin/sh\n'), null],
    ['empty', Buffer.alloc(0), null],
  ];
  for (const [name, content, libc] of cases) {
    fs.writeFileSync(path.join(dir, name), content);
    assert.strictEqual(detectLibc(path.join(dir, name)), libc, name);
  }
  assert.strictEqual(detectLibc(path.join(dir, 'missing')), null);
});

// The C library the process has mapped: musl's is its own loader
// (ld-musl-<arch>.so.1, on Debian a link to <arch>-linux-musl/libc.so).
function mappedLibc() {
  const files = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').map((line) => line.split(/\s+/)[5] || '');
  if (files.some((file) => /\/(ld-musl-[^/]+\.so\.1|libc\.musl-[^/]+)$|-linux-musl\/libc\.so$/.test(file))) return 'musl';
  return files.some((file) => /\/libc\.so\.6$/.test(file)) ? 'glibc' : null;
}

test('the runtime running the tests is told the C library it has loaded', {
  skip: process.platform !== 'linux' && 'Linux only',
}, () => {
  const libc = mappedLibc();
  assert.ok(libc, 'no C library in /proc/self/maps');
  assert.strictEqual(detectLibc(), libc);
});
