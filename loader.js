'use strict';
// Picks the native module for a platform and loads it from the package root.
// The platform is an argument, not read here, so that every branch can be
// taken on any machine.
const fs = require('fs');
const path = require('path');
const { NAME, TARGETS, LIBC_MINIMUM, targetFor } = require('./targets');

// Platforms that people ask for and that have no module yet.
const NOT_YET = {
  'darwin-arm64': 'macOS on arm64',
  'darwin-x64': 'macOS on x64',
};

// "supported platforms: a and b with glibc 2.28 or later, ..., win32-x64":
// the targets grouped by C library, in the table's order.
const SUPPORTED_TEXT = `supported platforms: ${[...new Set(TARGETS.map((t) => t.libc))].map((libc) => {
  const names = TARGETS.filter((t) => t.libc === libc).map((t) => t.target);
  const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
  return libc ? `${list} with ${libc} ${LIBC_MINIMUM[libc]} or later` : list;
}).join(', ')}`;

// The C library this process has mapped, as procfs tells it: musl's is
// its own loader (ld-musl-<arch>.so.1, on Debian a link to
// <arch>-linux-musl/libc.so), glibc's is libc.so.6. Null where /proc does not
// tell. The kernel answers from the process's own state, without waiting on
// anything; where /proc is not procfs, the file is opened without waiting
// and read only if it is a regular file, so a FIFO there cannot hold the
// require. What is mapped is the running program's, whatever
// process.execPath names: without /proc, that is argv[0] as the launcher
// gave it, and may name any file at all.
function mappedLibc() {
  let fd;
  try {
    fd = fs.openSync('/proc/self/maps', fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (!fs.fstatSync(fd).isFile()) return null;
    const files = fs.readFileSync(fd, 'latin1').split('\n').map((line) => line.split(/\s+/)[5] || '');
    if (files.some((file) => /\/(ld-musl-[^/]+\.so\.1|libc\.musl-[^/]+)$|-linux-musl\/libc\.so$/.test(file))) return 'musl';
    return files.some((file) => /\/libc\.so\.6$/.test(file)) ? 'glibc' : null;
  } catch {
    // No /proc, or a runtime that may not read it (Node's permission model).
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// What the running runtime says of itself: Deno's description of its build,
// else what procfs shows mapped, else the diagnostic report of Node.js and
// Bun, whose header gives glibc's version from the runtime's own memory.
// The report comes last: in Node.js it waits for every worker thread to
// answer, so a worker blocked in a synchronous call holds it up, and it
// reads entries of /proc and /sys for its other sections. Its network
// section is left out while it is made: it can wait on name lookups.
function runtimeFacts() {
  const facts = {};
  const deno = globalThis.Deno;
  if (deno && deno.build && deno.build.env) return { build: deno.build };
  const mapped = mappedLibc();
  if (mapped) return { mapped };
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
// tell. Deno names its build's C library, and its report is not asked: it
// gives a glibc version of its own (2.38 on a system with glibc 2.36).
// Node.js and Bun write glibc's version into the report's header only when
// they are built for glibc, so a Linux header without it is musl's.
function reportedLibc({ report, build, mapped } = {}) {
  if (build && build.env === 'musl') return 'musl';
  if (build && build.env === 'gnu') return 'glibc';
  if (mapped) return mapped;
  const header = report && report.header;
  if (header && header.glibcVersionRuntime) return 'glibc';
  if (header && header.platform === 'linux') return 'musl';
  return null;
}

// The C library of the running process: 'musl' or 'glibc', glibc where the
// runtime does not tell.
function detectLibc(facts = runtimeFacts()) {
  return reportedLibc(facts) || 'glibc';
}

// An Error whose `code` tells why the package cannot load, and whose message
// is one line a person can act on.
function loadError(code, message) {
  const err = new Error(`${NAME}: ${message}`);
  err.code = code;
  return err;
}

function unsupported(platform, arch, libc) {
  let what = `${platform}-${arch}`;
  if (NOT_YET[what]) what += ` (${NOT_YET[what]}) yet`;
  else if (platform === 'linux') what += ` (C library: ${libc || 'unknown'})`;
  return loadError('VOSKEL_UNSUPPORTED_PLATFORM', `there is no native module for ${what}; ${SUPPORTED_TEXT}`);
}

// Whether `file` exists. Deno refuses fs calls without --allow-read, which
// loading the module does not need; a file it will not let us see is taken
// as absent, so the Error is still ours and carries its code.
function isThere(file) {
  try {
    return fs.existsSync(file);
  } catch {
    return false;
  }
}

// Loads the module for `platform` and `arch` (as process.platform and
// process.arch spell them) from `dir`. On Linux, `libc` is 'glibc' or
// 'musl'; left out, it is told from the running process (detectLibc). Throws
// an Error with `code` 'VOSKEL_UNSUPPORTED_PLATFORM' where the package has
// no module for the platform, and 'VOSKEL_MODULE_MISSING' where it should
// have one and the file is not there.
function loadBinding({ platform, arch, libc, dir }) {
  if (platform === 'linux' && libc === undefined) libc = detectLibc();
  const target = targetFor(platform, arch, libc);
  if (!target) throw unsupported(platform, arch, libc);
  const file = path.join(dir, target.file);
  try {
    return require(file);
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && !isThere(file)) {
      // A clone builds its module; an installed copy has every module.
      const remedy = isThere(path.join(dir, 'scripts', 'build.js'))
        ? 'build it with "npm run build"' : `reinstall ${NAME}`;
      throw loadError('VOSKEL_MODULE_MISSING', `${target.file} is missing; ${remedy}`);
    }
    throw err;
  }
}

module.exports = { loadBinding, detectLibc, reportedLibc, runtimeFacts, SUPPORTED_TEXT };
