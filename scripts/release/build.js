#!/usr/bin/env node
// Configures and builds native modules with CMake, each target of targets.js
// into build/<target> and its module file into the package root.
//
//   node scripts/release/build.js          this machine's module, with the native unit
//                                  tests and the benchmark's programs, into
//                                  build/<platform> (npm run build)
//   node scripts/release/build.js TARGET   one target, cross-built from Linux x64
//                                  with its toolchain file, e.g. win32-x64
//   node scripts/release/build.js --all    every target (npm run build:all)
//
// The cross toolchains are Debian's: mingw-w64 for Windows,
// g++-aarch64-linux-gnu for Linux arm64, musl-tools and musl-dev:arm64 for
// musl (see CONTRIBUTING.md).
'use strict';
const { spawnSync } = require('child_process');
const os = require('os');
const path = require('path');

const { TARGETS, targetFor } = require('../../targets');

const root = path.resolve(__dirname, '..', '..');
const headers = path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }));

// The machine's own module is the glibc one on Linux: the toolchain of
// Debian, where the release is built.
const host = targetFor(process.platform, process.arch, 'glibc');

function usage(message) {
  console.error(`build: ${message}\nusage: build.js [--all | ${TARGETS.map((t) => t.target).join(' | ')}]`);
  process.exit(2);
}

function run(cmd, args) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`build: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status || 1);
}

function build(target) {
  const native = target === host;
  // The machine's own build goes to build/<platform>, where npm test's CTest
  // and the benchmark look for the native tests and programs.
  const buildDir = path.join(root, 'build', native ? process.platform : target.target);
  const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headers}`, `-DVOSKEL_MODULE_NAME=${path.basename(target.file, '.node')}`];
  // An arm64 machine builds its own module without the cross toolchain.
  if (!native) configure.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, target.toolchain)}`);
  run('cmake', configure);
  run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.cpus().length))]);
}

const args = process.argv.slice(2);
if (args.length > 1) usage('one argument at most');
if (args[0] === '--all') {
  for (const target of TARGETS) build(target);
} else if (args.length === 0) {
  if (!host) usage(`no module for ${process.platform}-${process.arch}; name a target`);
  build(host);
} else {
  const target = TARGETS.find((t) => t.target === args[0]);
  if (!target) usage(`no target ${args[0]}`);
  if (!target.toolchain && target !== host) usage(`${target.target} is built on ${target.target} only`);
  build(target);
}
