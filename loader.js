'use strict';
// Picks the native module for a platform and loads it from the package root.
// The platform is an argument, not read here, so that every branch can be
// taken on any machine.
const fs = require('fs');
const path = require('path');

const SUPPORTED = ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl', 'win32-x64'];

// Platforms that people ask for and that have no module yet.
const NOT_YET = {
  'darwin-arm64': 'macOS on arm64',
  'darwin-x64': 'macOS on x64',
  'win32-arm64': 'Windows on arm64',
};

const SUPPORTED_TEXT = 'supported platforms: linux-x64 and linux-arm64 with glibc 2.28 or ' +
  'later, linux-x64-musl and linux-arm64-musl with musl 1.2.3 or later, win32-x64';

// The program interpreter (PT_INTERP) that the ELF executable `file` names,
// or null when there is none or the file cannot be read. Only an absolute
// path to a regular file is opened, and without waiting (a FIFO put in its
// place between the two looks is opened at once and refused): a relative
// execPath names whatever lies in the current directory, and the check must
// never block the require. A handful of small reads.
function elfInterpreter(file) {
  if (typeof file !== 'string' || !path.isAbsolute(file)) return null;
  let fd;
  try {
    if (!fs.statSync(file).isFile()) return null;
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (!fs.fstatSync(fd).isFile()) return null;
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

const isMusl = (name) => /musl/.test(path.basename(String(name)));

// What the running runtime says of itself: Node.js's (and Bun's)
// diagnostic report, whose header gives glibc's version only under glibc and
// whose list of loaded libraries (Node.js's) names musl's loader under musl,
// and Deno's description of its build. The report's network section is left out while
// it is made: it can wait on name lookups.
function runtimeFacts() {
  const facts = {};
  const deno = globalThis.Deno;
  if (deno && deno.build) facts.build = deno.build;
  const report = process.report;
  if (report && typeof report.getReport === 'function') {
    const hasExclude = 'excludeNetwork' in report;
    const excluded = hasExclude && report.excludeNetwork;
    try {
      if (hasExclude) report.excludeNetwork = true;
      facts.report = report.getReport();
    } catch {
      // A runtime whose report fails says nothing.
    } finally {
      if (hasExclude) report.excludeNetwork = excluded;
    }
  }
  return facts;
}

// 'musl' or 'glibc', or null when `facts` (as runtimeFacts gives them) do not
// tell.
function reportedLibc({ report, build } = {}) {
  if (build && build.env === 'musl') return 'musl';
  if (build && build.env === 'gnu') return 'glibc';
  const header = report && report.header;
  if (header && header.glibcVersionRuntime) return 'glibc';
  const libraries = report && report.sharedObjects;
  if (Array.isArray(libraries) && libraries.some(isMusl)) return 'musl';
  // A Linux report without glibc's version: Bun for musl lists no libraries.
  if (header && header.platform === 'linux') return 'musl';
  return null;
}

// The C library of the running process: 'musl' or 'glibc'. First the dynamic
// loader that the executable at `execPath` names, when that is an absolute
// path to a regular file; then what the runtime reports of itself (`facts`
// returns it, and is asked only when needed); glibc where nothing says
// otherwise.
function detectLibc({ execPath = process.execPath, facts = runtimeFacts } = {}) {
  const interpreter = elfInterpreter(execPath);
  if (interpreter) return isMusl(interpreter) ? 'musl' : 'glibc';
  return reportedLibc(facts()) || 'glibc';
}

function unsupported(target, libc) {
  let what = target;
  if (NOT_YET[target]) what += ` (${NOT_YET[target]}) yet`;
  else if (target.startsWith('linux-')) what += ` (C library: ${libc || 'unknown'})`;
  return new Error(`voskel-reader: there is no native module for ${what}; ${SUPPORTED_TEXT}`);
}

// Loads the module for `platform` and `arch` (as process.platform and
// process.arch spell them) from `dir`. On Linux, `libc` is 'glibc' or
// 'musl'; left out, it is told from the running process (detectLibc). Throws
// one Error that names the platform when there is no module for it.
function loadBinding({ platform, arch, libc, dir }) {
  const linux = platform === 'linux';
  if (linux && libc === undefined) libc = detectLibc();
  const target = `${platform}-${arch}${linux && libc === 'musl' ? '-musl' : ''}`;
  if (!SUPPORTED.includes(target) || (linux && libc !== 'glibc' && libc !== 'musl')) {
    throw unsupported(`${platform}-${arch}`, linux ? libc : undefined);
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

module.exports = { loadBinding, detectLibc, reportedLibc };
