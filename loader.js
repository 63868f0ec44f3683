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
  'win32-arm64': 'Windows on arm64',
};

// "supported platforms: a and b with glibc 2.28 or later, ..., win32-x64":
// the targets grouped by C library, in the table's order.
const SUPPORTED_TEXT = `supported platforms: ${[...new Set(TARGETS.map((t) => t.libc))].map((libc) => {
  const names = TARGETS.filter((t) => t.libc === libc).map((t) => t.target);
  const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
  return libc ? `${list} with ${libc} ${LIBC_MINIMUM[libc]} or later` : list;
}).join(', ')}`;

// What the running runtime says of itself: Deno's description of its build,
// else the diagnostic report of Node.js and Bun. What decides (Deno's
// build, the glibc version in the report's header) comes from the runtime's
// own memory, so no file can mislead it: without /proc, process.execPath is
// argv[0] as the launcher gave it, and may name any file at all. Node.js's
// report reads entries of /proc and /sys for its other sections (processors,
// memory, cgroup), which the runtime also reads as it starts, never a file
// that argv[0] names. Its network section is left out while it is made,
// where the runtime lets it be: it looks up the name of every open socket's
// peer.
function runtimeFacts() {
  const facts = {};
  const deno = globalThis.Deno;
  if (deno && deno.build && deno.build.env) return { build: deno.build };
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
function reportedLibc({ report, build } = {}) {
  if (build && build.env === 'musl') return 'musl';
  if (build && build.env === 'gnu') return 'glibc';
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

module.exports = { loadBinding, detectLibc, reportedLibc, SUPPORTED_TEXT };
