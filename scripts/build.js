#!/usr/bin/env node
// Configures and builds the native module with CMake, into build/<platform>,
// and the module file into the package root. Without arguments it builds for
// this machine; `--target win32` cross-builds the Windows x64 module with
// mingw-w64, `--target linux-arm64` the Linux arm64 module with Debian's
// g++-aarch64-linux-gnu, and `--target linux-x64-musl` and
// `--target linux-arm64-musl` the modules for musl systems (Alpine) with
// Debian's musl-tools and musl-dev:arm64.
'use strict';
const { spawnSync } = require('child_process');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const headers = path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }));

const TOOLCHAINS = {
  win32: path.join(root, 'cmake', 'mingw-w64-x86_64.cmake'),
  'linux-arm64': path.join(root, 'cmake', 'aarch64-linux-gnu.cmake'),
  'linux-x64-musl': path.join(root, 'cmake', 'x86_64-linux-musl.cmake'),
  'linux-arm64-musl': path.join(root, 'cmake', 'aarch64-linux-musl.cmake'),
};

function targetOf(args) {
  const at = args.indexOf('--target');
  if (at === -1 && args.length === 0) return process.platform;
  if (at === -1 || at + 1 >= args.length || args.length !== 2) {
    console.error(`usage: build.js [--target ${Object.keys(TOOLCHAINS).join('|')}]`);
    process.exit(2);
  }
  const target = args[at + 1];
  if (target !== process.platform && !(target in TOOLCHAINS)) {
    console.error(`build: cannot build for ${target} here; targets: ${process.platform}, ` +
      Object.keys(TOOLCHAINS).join(', '));
    process.exit(2);
  }
  return target;
}

function run(cmd, args) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`build: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status || 1);
}

const target = targetOf(process.argv.slice(2));
const buildDir = path.join(root, 'build', target);
const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${headers}`];
// An arm64 machine builds its own module without the cross toolchain.
const native = target === process.platform || target === `${process.platform}-${process.arch}`;
if (!native) configure.push(`-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAINS[target]}`);

run('cmake', configure);
run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.cpus().length))]);
