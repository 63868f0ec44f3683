'use strict';
// Picks the native module for a platform and loads it from the package root.
// The platform is an argument, not read here, so that every branch can be
// taken on any machine.
const fs = require('fs');
const path = require('path');

const SUPPORTED = ['linux-x64', 'linux-arm64', 'win32-x64'];

// Platforms that people ask for and that have no module yet.
const NOT_YET = {
  'darwin-arm64': 'macOS on arm64',
  'darwin-x64': 'macOS on x64',
  'win32-arm64': 'Windows on arm64',
};

const SUPPORTED_TEXT = 'supported platforms: linux-x64 and linux-arm64 with glibc 2.28 or ' +
  'later, win32-x64';

// The program interpreter (PT_INTERP) that an ELF executable names, or null
// when there is none or the file cannot be read. A handful of small reads.
function elfInterpreter(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const head = Buffer.alloc(64);
    if (fs.readSync(fd, head, 0, 64, 0) < 52 || head.readUInt32BE(0) !== 0x7f454c46) return null;
    const wide = head[4] === 2;
    const le = head[5] === 1;
    const u16 = (buf, at) => (le ? buf.readUInt16LE(at) : buf.readUInt16BE(at));
    const u32 = (buf, at) => (le ? buf.readUInt32LE(at) : buf.readUInt32BE(at));
    const word = (buf, at) => (wide ? Number(le ? buf.readBigUInt64LE(at) : buf.readBigUInt64BE(at))
      : u32(buf, at));
    const phoff = word(head, wide ? 32 : 28);
    const phentsize = u16(head, wide ? 54 : 42);
    const phnum = u16(head, wide ? 56 : 44);
    if (phnum === 0 || phnum > 256 || phentsize < (wide ? 56 : 32)) return null;
    const table = Buffer.alloc(phentsize * phnum);
    if (fs.readSync(fd, table, 0, table.length, phoff) < table.length) return null;
    for (let i = 0; i < phnum; i++) {
      const entry = table.subarray(i * phentsize, (i + 1) * phentsize);
      if (u32(entry, 0) !== 3) continue; // PT_INTERP
      const offset = word(entry, wide ? 8 : 4);
      const size = word(entry, wide ? 32 : 16);
      if (size === 0 || size > 4096) return null;
      const name = Buffer.alloc(size);
      if (fs.readSync(fd, name, 0, size, offset) < size) return null;
      return name.toString('latin1').replace(/\0.*$/s, '');
    }
    return null;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// The C library of the running process, told by the dynamic loader its
// executable names: 'musl', 'glibc', or null when that cannot be told (a
// static executable, one that cannot be read).
function detectLibc(execPath = process.execPath) {
  const interpreter = elfInterpreter(execPath);
  if (!interpreter) return null;
  return /musl/.test(path.basename(interpreter)) ? 'musl' : 'glibc';
}

function unsupported(target, libc) {
  let what = target;
  if (NOT_YET[target]) what += ` (${NOT_YET[target]}) yet`;
  else if (libc === 'musl') what += ' with musl yet; the Linux modules need glibc';
  else if (target.startsWith('linux-')) what += ` (C library: ${libc || 'unknown'})`;
  return new Error(`voskel-reader: there is no native module for ${what}; ${SUPPORTED_TEXT}`);
}

// Loads the module for `platform` and `arch` (as process.platform and
// process.arch spell them) from `dir`. On Linux, `libc` is 'glibc' or
// 'musl'; left out, it is told from the running executable. Throws one
// Error that names the platform when there is no module for it.
function loadBinding({ platform, arch, libc, dir }) {
  const target = `${platform}-${arch}`;
  const linux = platform === 'linux';
  if (linux && libc === undefined) libc = detectLibc();
  if (!SUPPORTED.includes(target) || (linux && libc === 'musl')) {
    throw unsupported(target, linux ? libc : undefined);
  }
  const file = path.join(dir, `voskel-reader-${target}.node`);
  try {
    return require(file);
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && !fs.existsSync(file)) {
      // A clone builds its module; an installed copy has every module.
      const remedy = fs.existsSync(path.join(dir, 'scripts', 'build.js'))
        ? 'build it with "npm run build"' : 'reinstall voskel-reader';
      throw new Error(`voskel-reader: ${path.basename(file)} is missing; ${remedy}`);
    }
    throw err;
  }
}

module.exports = { loadBinding, detectLibc };
