'use strict';
// Picks the native module for a platform and loads it from the package root.
// The platform is an argument, not read here, so that every branch can be
// taken on any machine.
const fs = require('fs');
const path = require('path');
const { NAME, TARGETS, LIBC_MINIMUM, FALLBACK_PLATFORMS, targetFor } = require('./targets');

// "supported platforms: a and b with glibc 2.28 or later, ..., win32-x64":
// the targets grouped by C library, in the table's order.
const SUPPORTED_TEXT = `supported platforms: ${[...new Set(TARGETS.map((t) => t.libc))].map((libc) => {
  const names = TARGETS.filter((t) => t.libc === libc).map((t) => t.target);
  const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
  return libc ? `${list} with ${libc} ${LIBC_MINIMUM[libc]} or later` : list;
}).join(', ')}`;

// PROC_SUPER_MAGIC, the type statfs gives for procfs.
const PROCFS = 0x9fa0;

// Whether /proc is procfs: only then is /proc/self/maps the kernel's own
// answer, made from the process's state without waiting on anything. Any
// other /proc (a tmpfs in a sandbox) may hold a file naming either C
// library, a FIFO, or a link to a name on a mount that never answers.
function procIsProcfs() {
  try {
    return fs.statfsSync('/proc').type === PROCFS;
  } catch {
    return false;
  }
}

// The names each C library's file has in procfs's maps, which shows the
// file a link leads to: glibc's is libc.so.6 from 2.34 on and
// libc-2.<minor>.so before; musl's is its own loader, ld-musl-<arch>.so.1
// (on Debian a link to <arch>-linux-musl/libc.so). Anchored at both ends: a
// file merely named like one (ld-musl-x86_64.so.1.bak) tells nothing.
const GLIBC_FILE = /\/libc(\.so\.6|-2\.\d+\.so)$/;
const MUSL_FILE = /\/(ld-musl-[\w-]+\.so\.1|libc\.musl-[\w-]+\.so\.1|[\w-]+-linux-musl\/libc\.so)$/;

// The C library this process has mapped, as procfs tells it: 'glibc',
// 'musl', or null where /proc does not tell or is not procfs. Where both
// show, glibc is what runs: musl's loader cannot run in a glibc process, so
// a musl-named file there is a preloaded library of that name. The file is
// opened without waiting or following a link, and read only where it is a
// regular file, so a FIFO, device or link put over it tells nothing.
function mappedLibc() {
  if (!procIsProcfs()) return null;
  let fd;
  try {
    fd = fs.openSync('/proc/self/maps', fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW);
    if (!fs.fstatSync(fd).isFile()) return null;
    const files = fs.readFileSync(fd, 'latin1').split('\n').map((line) => line.split(/\s+/)[5] || '');
    if (files.some((file) => GLIBC_FILE.test(file))) return 'glibc';
    return files.some((file) => MUSL_FILE.test(file)) ? 'musl' : null;
  } catch {
    // A runtime that may not read it (Node's permission model).
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// What the running runtime says of itself: Deno's description of its build,
// else what procfs shows mapped. The diagnostic report of Node.js and Bun,
// which would tell too, is not asked: it waits for every worker thread of
// the caller to answer, and opens files under /proc blocking.
function runtimeFacts() {
  const deno = globalThis.Deno;
  if (deno && deno.build && deno.build.env) return { build: deno.build };
  return { mapped: mappedLibc() };
}

// The C library that `facts` (as runtimeFacts gives them) tell, and what
// told it: { libc: 'glibc' | 'musl', by }, or { libc: null } where nothing
// does.
function toldLibc({ build, mapped } = runtimeFacts()) {
  if (build && build.env === 'musl') return { libc: 'musl', by: 'Deno\'s build is for musl' };
  if (build && build.env === 'gnu') return { libc: 'glibc', by: 'Deno\'s build is for glibc' };
  if (mapped) return { libc: mapped, by: `/proc/self/maps shows ${mapped} mapped` };
  return { libc: null };
}

// The C library of this process as far as it can be told, glibc where
// nothing tells.
function detectLibc(facts) {
  return toldLibc(facts).libc || 'glibc';
}

// The modules to try for `platform` and `arch`, in order, and why those:
// elsewhere than Linux the one module of the platform; on Linux the module
// of the C library that `libc` names or, left out, that the process shows
// (toldLibc) alone, and both only where nothing tells. A process never gets
// the other C library's module where it shows its own: loaded, that module
// would bring its C library into the process beside the one it runs.
function candidates(platform, arch, libc, facts) {
  if (platform !== 'linux') return { targets: [targetFor(platform, arch)].filter(Boolean), why: null, libc };
  const told = libc === undefined ? toldLibc(facts) : { libc, by: 'the caller asked for it' };
  if (told.libc !== null || libc !== undefined) {
    return { targets: [targetFor(platform, arch, told.libc)].filter(Boolean), libc: told.libc,
      why: `the ${told.libc} module alone was tried, since ${told.by}` };
  }
  return { targets: ['glibc', 'musl'].map((l) => targetFor(platform, arch, l)).filter(Boolean), libc: null,
    why: 'both C libraries\' modules were tried, since nothing here tells which C library this process runs' };
}

// The codes of the Errors that loading the package throws, in the one place
// that the loader and the check of the types read.
const LOAD_CODES = Object.freeze({
  // No module for the platform, the architecture or the C library, or none
  // that loads here.
  UNSUPPORTED_PLATFORM: 'VOSKEL_UNSUPPORTED_PLATFORM',
  // The package should hold the module, and the file is not there, is not
  // whole, or lies inside an archive that the system cannot load from.
  MODULE_MISSING: 'VOSKEL_MODULE_MISSING',
});

// An Error whose `code` tells why the package cannot load, and whose message
// is one line a person can act on.
function loadError(code, message) {
  const err = new Error(`${NAME}: ${message}`.replace(/\s+/g, ' '));
  err.code = code;
  return err;
}

function unsupported(platform, arch, libc) {
  let what = `${platform}-${arch}`;
  if (platform === 'linux') what += ` (C library: ${libc || 'unknown'})`;
  return loadError(LOAD_CODES.UNSUPPORTED_PLATFORM, `there is no native module for ${what}; ${SUPPORTED_TEXT}`);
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

function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The .zip file that `file`'s path runs through, or null. Yarn's Plug'n'Play
// keeps packages in zip files, from which the system cannot load a module.
// A directory named *.zip counts only where `sure` (the open said ENOTDIR,
// or Yarn's fs, which shows an archive as a directory, is in use).
function archiveOf(file, sure) {
  for (let dir = path.dirname(path.resolve(file)); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (/\.zip$/i.test(dir) && (sure || isFile(dir))) return dir;
  }
  return null;
}

// Up to `length` bytes of `fd` from `position`, fewer at the end of the file.
function readAt(fd, position, length) {
  const buf = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    const n = fs.readSync(fd, buf, got, length - got, position + got);
    if (n === 0) break;
    got += n;
  }
  return buf.subarray(0, got);
}

// A 64-bit little-endian field as a Number: exact up to 2^53, and above
// that still larger than any file.
const u64 = (buf, at) => buf.readUInt32LE(at) + buf.readUInt32LE(at + 4) * 2 ** 32;

// The program header type of a segment that is mapped from the file.
const PT_LOAD = 1;

// The length the headers of a 64-bit little-endian ELF module for `machine`
// say its file has: the program header table, every loaded segment's bytes
// and the section header table. Null for any other file.
function elfLength(fd, head, size, machine) {
  if (head.length < 6 || head.readUInt32BE(0) !== 0x7f454c46 || head[4] !== 2 || head[5] !== 1) return null;
  if (head.length < 64) return 64;
  if (head.readUInt16LE(18) !== machine || head.readUInt16LE(54) !== 56) return null;
  const phoff = u64(head, 32);
  const phnum = head.readUInt16LE(56);
  const shEnd = u64(head, 40) + head.readUInt16LE(58) * head.readUInt16LE(60);
  let need = Math.max(64, phoff + phnum * 56, shEnd);
  if (need > size) return need;
  const table = readAt(fd, phoff, phnum * 56);
  for (let at = 0; at < table.length; at += 56) {
    if (table.readUInt32LE(at) !== PT_LOAD) continue;
    need = Math.max(need, u64(table, at + 8) + u64(table, at + 32));
  }
  return need;
}

// The length the headers of a PE module for `machine` say its file has: the
// COFF header, the optional header, the section table and every section's
// raw data. Null for any other file.
function peLength(fd, head, size, machine) {
  if (head.length < 2 || head.readUInt16LE(0) !== 0x5a4d) return null; // MZ
  if (head.length < 64) return 64;
  const pe = head.readUInt32LE(0x3c);
  if (pe + 24 > size) return pe + 24;
  const coff = readAt(fd, pe, 24);
  if (coff.readUInt32LE(0) !== 0x4550 || coff.readUInt16LE(4) !== machine) return null; // PE\0\0
  const sections = pe + 24 + coff.readUInt16LE(20);
  const count = coff.readUInt16LE(6);
  let need = sections + count * 40;
  if (need > size) return need;
  const table = readAt(fd, sections, count * 40);
  for (let at = 0; at < table.length; at += 40) {
    const raw = table.readUInt32LE(at + 16);
    if (raw > 0) need = Math.max(need, table.readUInt32LE(at + 20) + raw);
  }
  return need;
}

// What the file of `target` is, before the system maps it: a file shorter
// than its own headers say would be mapped past its end, and the process
// killed (SIGBUS) where a page there is touched. Returns { missing },
// { archive }, { cut: { size, need } }, { refused: reason }, or {} to go on
// and load it; {} also where the runtime will not let us open the file
// (Deno without --allow-read), which leaves the check to the system.
function inspect(target, file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch (err) {
    const code = err && err.code;
    if (code !== 'ENOENT' && code !== 'ENOTDIR') return {};
    const archive = archiveOf(file, code === 'ENOTDIR');
    return archive ? { archive } : { missing: true };
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) return { refused: 'not a regular file' };
    const { size } = stat;
    const head = readAt(fd, 0, 64);
    const need = (target.platform === 'win32' ? peLength : elfLength)(fd, head, size, target.machine);
    if (need === null) return { refused: 'not a module for this platform' };
    return need > size ? { cut: { size, need } } : {};
  } catch (err) {
    return { refused: `it cannot be read: ${err.message}` };
  } finally {
    fs.closeSync(fd);
  }
}

// Loads the module of `target` from `dir`: { binding } where it loads,
// what inspect found where it is not to be loaded, { failed } with the
// runtime's Error where the system refuses to load it (dlopen), and any
// other Error (a runtime's permission refusal, which names its flag) is
// thrown as it is.
function attempt(target, dir) {
  const file = path.join(dir, target.file);
  const found = inspect(target, file);
  if (Object.keys(found).length > 0) return { target, ...found };
  try {
    return { target, binding: require(file) };
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && !isThere(file)) return { target, missing: true };
    if (err && err.code === 'ERR_DLOPEN_FAILED') {
      const archive = archiveOf(file, Boolean(process.versions.pnp));
      return archive ? { target, archive } : { target, failed: err };
    }
    throw err;
  }
}

function outcomeText({ target, missing, cut, refused, failed }) {
  if (missing) return `${target.file} is missing`;
  if (cut) return `${target.file} is cut short (${cut.size} bytes, its headers need ${cut.need})`;
  return `${target.file} does not load (${refused || failed.message})`;
}

// Loads the module for `platform` and `arch` (as process.platform and
// process.arch spell them) from `dir`, trying the candidates in order and
// returning the first that loads. On Linux, `libc` ('glibc' or 'musl')
// names the one module to try; left out, the process's own C library is
// told from `facts` (runtimeFacts). On Windows, `execPath` is the host
// executable, which must be node.exe. Throws an Error with `code`
// VOSKEL_UNSUPPORTED_PLATFORM where the package has no module for the
// platform, none loads here or the host is not node.exe, and
// VOSKEL_MODULE_MISSING where it should have one and the file is not there,
// is cut short, or lies inside an archive.
function loadBinding({ platform, arch, libc, dir, facts, execPath = process.execPath }) {
  // A POSIX platform with no module at all reads through Node's own fs.
  // Linux and Windows never fall back: there a module that is missing or
  // refused is a broken install, and the Error says so.
  if (FALLBACK_PLATFORMS.includes(platform) && !TARGETS.some((t) => t.platform === platform)) {
    return require('./fallback');
  }
  const { targets, why, libc: shown } = candidates(platform, arch, libc, facts);
  if (targets.length === 0) throw unsupported(platform, arch, shown);
  // The Windows modules import Node-API from a module named node.exe. In a
  // host of another name none is loaded yet, so Windows would look for one
  // along the DLL search path, the working directory first, and run it.
  const host = path.win32.basename(execPath);
  if (platform === 'win32' && host.toLowerCase() !== 'node.exe') {
    throw loadError(LOAD_CODES.UNSUPPORTED_PLATFORM, `the host executable is named ${host}, and the Windows modules ` +
      'bind Node-API from an executable named node.exe, so Windows would search for a node.exe along its DLL ' +
      'search path (working directory, PATH) and run it');
  }
  const tried = [];
  for (const target of targets) {
    const outcome = attempt(target, dir);
    if (outcome.binding) return outcome.binding;
    // Every module lies in the same archive: unplugging is the remedy.
    if (outcome.archive) {
      throw loadError(LOAD_CODES.MODULE_MISSING, `${target.file} lies inside the archive ${outcome.archive}, ` +
        `where the system cannot load it: the package must be unplugged (Yarn: "dependenciesMeta": { "${NAME}": ` +
        '{ "unplugged": true } } in package.json, then yarn install)');
    }
    tried.push(outcome);
  }
  const what = `${tried.map(outcomeText).join(', and ')}${why ? `; ${why}` : ''}`;
  // A file cut short is there but not whole: reinstalling mends it too.
  const missing = tried.find((t) => t.missing || t.cut);
  if (!missing) {
    throw loadError(LOAD_CODES.UNSUPPORTED_PLATFORM, `no native module loads here: ${what}; ${SUPPORTED_TEXT}`);
  }
  // One sentence on what to do, the same wherever the package lies: an
  // installed copy holds every module, a clone builds them.
  throw loadError(LOAD_CODES.MODULE_MISSING,
    `${what}; reinstall ${NAME}, or in a clone of its repository run "npm run build -- ${missing.target.target}"`);
}

module.exports = { loadBinding, detectLibc, toldLibc, runtimeFacts, LOAD_CODES, SUPPORTED_TEXT };
