'use strict';
// The loader picks the module for the platform it is given, and says clearly
// when there is none.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { loadBinding, detectLibc, reportedLibc } = require('../loader');
const { elfNaming, scratch, skipIf } = require('./fixtures');

const root = path.join(__dirname, '..');
const LIST = 'supported platforms: linux-x64 and linux-arm64 with glibc 2.28 or later, ' +
  'linux-x64-musl and linux-arm64-musl with musl 1.2.3 or later, win32-x64';

test('a platform without a module gets one Error naming it and the supported list', () => {
  const cases = [
    ['darwin', 'arm64', undefined, 'darwin-arm64 (macOS on arm64) yet'],
    ['darwin', 'x64', undefined, 'darwin-x64 (macOS on x64) yet'],
    ['win32', 'arm64', undefined, 'win32-arm64 (Windows on arm64) yet'],
    ['win32', 'ia32', undefined, 'win32-ia32'],
    ['freebsd', 'x64', undefined, 'freebsd-x64'],
    ['linux', 'riscv64', 'musl', 'linux-riscv64 (C library: musl)'],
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
    [installed, 'linux', 'x64', 'musl', 'voskel-reader-linux-x64-musl.node is missing; reinstall voskel-reader'],
    [installed, 'linux', 'arm64', 'musl', 'voskel-reader-linux-arm64-musl.node is missing; reinstall voskel-reader'],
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

test('the C library is told from the loader an absolute execPath names, else from the runtime', (t) => {
  const dir = scratch(t);
  const files = {
    'musl-node': elfNaming('/lib/ld-musl-x86_64.so.1'),
    'musl-arm64-node': elfNaming('/lib/ld-musl-aarch64.so.1'),
    'glibc-node': elfNaming('/lib64/ld-linux-x86-64.so.2'),
    truncated: elfNaming('/lib/ld-musl-x86_64.so.1').subarray(0, 64),
    script: Buffer.from('#!/bin/sh\n'),
    empty: Buffer.alloc(0),
  };
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);
  fs.mkdirSync(path.join(dir, 'directory'));
  const fifo = process.platform !== 'win32' && spawnSync('mkfifo', [path.join(dir, 'fifo')]).status === 0;
  const musl = { report: { header: {}, sharedObjects: ['/lib/ld-musl-x86_64.so.1'] } };
  // [execPath, what the runtime reports, C library, whether the report is asked]
  const cases = [
    [path.join(dir, 'musl-node'), {}, 'musl', false],
    [path.join(dir, 'musl-arm64-node'), {}, 'musl', false],
    [path.join(dir, 'glibc-node'), musl, 'glibc', false],
    // Nothing told by the file: the report decides, glibc by default.
    [path.join(dir, 'truncated'), musl, 'musl', true],
    [path.join(dir, 'script'), {}, 'glibc', true],
    [path.join(dir, 'empty'), musl, 'musl', true],
    [path.join(dir, 'directory'), musl, 'musl', true],
    [path.join(dir, 'missing'), {}, 'glibc', true],
    // A relative execPath names a file in the current directory (here the
    // files' directory): not opened.
    ['musl-node', {}, 'glibc', true],
    [`.${path.sep}musl-node`, {}, 'glibc', true],
    ['node', musl, 'musl', true],
    [null, {}, 'glibc', true],
    ...(fifo ? [[path.join(dir, 'fifo'), {}, 'glibc', true]] : []),
  ];
  const cwd = process.cwd();
  process.chdir(dir);
  try {
    for (const [execPath, reported, libc, asked] of cases) {
      let asks = 0;
      const facts = () => { asks++; return reported; };
      assert.strictEqual(detectLibc({ execPath, facts }), libc, String(execPath));
      assert.strictEqual(asks, asked ? 1 : 0, `${execPath}: report asked`);
    }
  } finally {
    process.chdir(cwd);
  }
});

test('what the runtime reports of its C library', () => {
  const cases = [
    [{ report: { header: { glibcVersionRuntime: '2.36' }, sharedObjects: ['/lib/x86_64-linux-gnu/libc.so.6'] } }, 'glibc'],
    // Bun lists no libraries.
    [{ report: { header: { glibcVersionRuntime: '2.36' }, sharedObjects: [] } }, 'glibc'],
    // Node.js on musl: no glibc version, musl's loader among the libraries.
    [{ report: { header: {}, sharedObjects: ['linux-vdso.so.1', '/lib/ld-musl-aarch64.so.1'] } }, 'musl'],
    [{ build: { env: 'musl' } }, 'musl'],
    // Bun for musl: a Linux header without glibc's version, no libraries.
    [{ report: { header: { platform: 'linux' }, sharedObjects: [] } }, 'musl'],
    [{ build: { env: 'gnu' }, report: { header: {}, sharedObjects: ['/lib/ld-musl-x86_64.so.1'] } }, 'glibc'],
    [{ report: { header: {} } }, null],
    [{ report: {} }, null],
    [{}, null],
  ];
  for (const [facts, libc] of cases) assert.strictEqual(reportedLibc(facts), libc, JSON.stringify(facts));
});

// The C library the process has mapped: musl's is its own loader
// (ld-musl-<arch>.so.1, on Debian a link to <arch>-linux-musl/libc.so).
function mappedLibc() {
  const files = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').map((line) => line.split(/\s+/)[5] || '');
  if (files.some((file) => /\/(ld-musl-[^/]+\.so\.1|libc\.musl-[^/]+)$|-linux-musl\/libc\.so$/.test(file))) return 'musl';
  return files.some((file) => /\/libc\.so\.6$/.test(file)) ? 'glibc' : null;
}

test(...skipIf(process.platform !== 'linux' && 'Linux only',
  'the runtime running the tests is told the C library it has loaded'), () => {
  const libc = mappedLibc();
  assert.ok(libc, 'no C library in /proc/self/maps');
  assert.strictEqual(detectLibc(), libc);
  // What the runtime reports of itself, as where execPath is only a name.
  assert.strictEqual(detectLibc({ execPath: 'node' }), libc);
});
