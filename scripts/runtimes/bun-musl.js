'use strict';
// A musl process on this Debian machine: Bun built for musl, the runtime
// that the musl modules are proven in, x64 natively and arm64 under qemu.
//
// Bun for musl names /lib/ld-musl-<arch>.so.1 as its loader, which Debian's
// musl (musl:amd64, musl:arm64) installs, and libc.musl-<arch>.so.1, a name
// that musl's loader takes for itself. It also needs libstdc++.so.6, which
// Debian builds only against glibc. It starts with that one borrowed, with
// its libgcc_s.so.1 (g++ on x64, g++-aarch64-linux-gnu on arm64), plus our
// own small library, musl-glibc-shim.c, built here with the musl toolchain
// (musl-gcc, aarch64-linux-musl-gcc), defining the few glibc-only symbols
// the two borrowed libraries bind. All three lie in one directory on
// LD_LIBRARY_PATH, and the musl loader opens ours as a library that the
// borrowed ones need:
//
// - x64: libstdc++.so.6 needs glibc's loader, ld-linux-x86-64.so.2, and ours
//   goes by that name. A glibc program with the same LD_LIBRARY_PATH never
//   opens it, since its own loader already has the name, and the borrowed
//   libraries are the system's own files.
// - arm64: nothing names glibc's loader, so ours goes by libgcc_s.so.1 and
//   needs the borrowed one under another name. The glibc programs that
//   Bun starts there are the host's x64 ones, which pass over aarch64
//   libraries on LD_LIBRARY_PATH.
//
// Children inherit LD_LIBRARY_PATH, so Bun's own (started from
// process.execPath) start the same way. The arm64 Bun runs under
// qemu-aarch64 through binfmt_misc, without QEMU_LD_PREFIX: its loader and
// libraries are the host's paths.
//
// Bun and its library directory are kept in the runtime cache, where the
// tests that use them find them (bunMusl of scripts/shared/runtime-cache.js);
// the directory is made again when the shim's source changes.
//
//   const { prepare, bunCommand } = require('./bun-musl');
//   const { file, env } = prepare('x64', RUNTIMES.bun);             // RUNTIMES of targets.js
//   const { file, env } = bunCommand('x64', RUNTIMES.bun, dir);     // libraries copied into dir
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { muslLoader } = require('../shared/module-files');
const { READY, muslLibraryDir, muslEnv } = require('../shared/runtime-cache');
const { cache, checkCache, fetchRuntime } = require('./fetch');
const { targetFor } = require('../../targets');

const SHIM_SOURCE = path.join(__dirname, 'musl-glibc-shim.c');

// Per architecture; musl's loader is named after the target's cpu.
const ARCHES = Object.fromEntries(Object.entries({
  x64: {
    cc: 'musl-gcc',
    glibcLibs: '/usr/lib/x86_64-linux-gnu',
    shim: 'ld-linux-x86-64.so.2',
    borrowed: { 'libstdc++.so.6': 'libstdc++.so.6', 'libgcc_s.so.1': 'libgcc_s.so.1' },
  },
  arm64: {
    cc: 'aarch64-linux-musl-gcc',
    glibcLibs: '/usr/aarch64-linux-gnu/lib',
    shim: 'libgcc_s.so.1',
    shimNeeds: 'libgcc_s-glibc.so.1',
    borrowed: { 'libstdc++.so.6': 'libstdc++.so.6', 'libgcc_s-glibc.so.1': 'libgcc_s.so.1' },
  },
}).map(([arch, facts]) => [arch, { loader: `/lib/${muslLoader(targetFor('linux', arch, 'musl'))}`, ...facts }]));

function archOf(arch) {
  const found = ARCHES[arch];
  if (!found) throw new Error(`no musl runtime for ${arch}; arches: ${Object.keys(ARCHES).join(', ')}`);
  return found;
}

// Bun for musl from the npm registry, in the cache.
function bunFile(arch, version) {
  archOf(arch);
  const file = fetchRuntime('bun', version, { arch, musl: true });
  fs.chmodSync(file, 0o755);
  return file;
}

// Makes `dir` (created if need be) the library directory described above,
// building the shim into it.
function makeLibraryDir(arch, dir) {
  const { loader, cc, glibcLibs, shim, shimNeeds, borrowed } = archOf(arch);
  if (!fs.existsSync(loader)) {
    throw new Error(`${loader} not found: install musl (for arm64: dpkg --add-architecture arm64, musl:arm64)`);
  }
  fs.mkdirSync(dir, { recursive: true, mode: 0o755 });
  fs.chmodSync(dir, 0o755);
  const compile = (args) => {
    const built = spawnSync(cc, ['-shared', '-fPIC', ...args], { encoding: 'utf8' });
    if (built.error) throw new Error(`cannot run ${cc} (musl-tools, musl-dev:arm64): ${built.error.message}`);
    if (built.status !== 0) throw new Error(`${cc} ${args.join(' ')} failed:\n${built.stderr}`);
  };
  // The linker records a needed library by its soname: an empty stand-in
  // with the name ours needs, linked and then replaced by the borrowed one.
  const needs = [];
  if (shimNeeds) {
    compile([`-Wl,-soname,${shimNeeds}`, '-o', path.join(dir, shimNeeds), '-x', 'c', '/dev/null']);
    needs.push('-Wl,--no-as-needed', path.join(dir, shimNeeds));
  }
  compile(['-O2', '-Wall', '-Wextra', '-Werror', `-Wl,-soname,${shim}`, '-o', path.join(dir, shim),
    SHIM_SOURCE, ...needs]);
  for (const [name, original] of Object.entries(borrowed)) {
    const target = path.join(glibcLibs, original);
    if (!fs.existsSync(target)) throw new Error(`${target} not found`);
    fs.rmSync(path.join(dir, name), { force: true });
    fs.symlinkSync(target, path.join(dir, name));
  }
}

// The library directory of `arch` in the cache, made the first time and
// whenever the shim's source has changed since. It is made aside and moved
// into place, so that a process reading it never sees it half made.
function libraryDir(arch) {
  const libDir = muslLibraryDir(arch);
  const stamp = crypto.createHash('sha256').update(fs.readFileSync(SHIM_SOURCE)).digest('hex');
  const current = () => {
    const ready = path.join(libDir, READY);
    return fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').trim() === stamp;
  };
  if (current()) return libDir;
  checkCache();
  fs.mkdirSync(cache, { recursive: true });
  const work = fs.mkdtempSync(path.join(cache, '.musl-libs-'));
  const old = `${work}-old`;
  try {
    makeLibraryDir(arch, work);
    fs.writeFileSync(path.join(work, READY), `${stamp}\n`);
    if (fs.existsSync(libDir)) fs.renameSync(libDir, old);
    fs.renameSync(work, libDir);
  } catch (err) {
    // Another process moved its own, made from the same source, first.
    if (!current()) throw err;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(old, { recursive: true, force: true });
  }
  return libDir;
}

// Bun for musl on `arch`, ready to run from the cache: its file and its
// environment.
function prepare(arch, version) {
  const file = bunFile(arch, version);
  return { file, env: muslEnv(libraryDir(arch)) };
}

// As prepare(), with the libraries copied into `dir`: the cache, under a
// home directory, need not be readable by the unprivileged user that some
// of the suite's children run as.
function bunCommand(arch, version, dir) {
  const file = bunFile(arch, version);
  const copy = path.join(dir, `musl-libs-${arch}`);
  fs.rmSync(copy, { recursive: true, force: true });
  fs.cpSync(libraryDir(arch), copy, { recursive: true, verbatimSymlinks: true });
  fs.chmodSync(copy, 0o755);
  return { file, env: muslEnv(copy) };
}

module.exports = { ARCHES, prepare, bunCommand };
