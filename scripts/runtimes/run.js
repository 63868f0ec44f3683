#!/usr/bin/env node
// Runs a program in one of the runtimes that cannot simply be started here,
// fetched and made ready the first time: node.exe under Wine (wine.js) and
// Bun built for musl (bun-musl.js), each for x64 or arm64 (through qemu).
// It runs in the current directory; its output is this process's and its
// exit status this process's.
//
//   node scripts/runtimes/run.js [--prepare] [--timeout MS] [--as NAME] RUNTIME[@VERSION] [ARGS...]
//
//   RUNTIME: node.exe-x64, node.exe-arm64, bun-musl-x64, bun-musl-arm64;
//   VERSION: one of RUNTIMES in targets.js (by default the first, or Bun's);
//   --prepare: only fetch and make it ready (a Debian 13 tree takes minutes);
//   --timeout: kill the program, and what it left running in Wine, after MS;
//   --as: run a copy of node.exe named NAME (a host not named node.exe).
//
// e.g. node scripts/runtimes/run.js node.exe-arm64 -p process.arch
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { RUNTIMES } = require('../../targets');

const USAGE = 'usage: run.js [--prepare] [--timeout MS] [--as NAME] ' +
  'node.exe-x64|node.exe-arm64|bun-musl-x64|bun-musl-arm64[@VERSION] [ARGS...]';

function fail(message, status = 1) {
  console.error(`run: ${message}`);
  process.exit(status);
}

function main() {
  const args = process.argv.slice(2);
  const prepareOnly = args[0] === '--prepare' && Boolean(args.shift());
  const timeout = args[0] === '--timeout' ? Number(args.splice(0, 2)[1]) : undefined;
  if (timeout !== undefined && !(timeout > 0)) fail(USAGE, 2);
  const as = args[0] === '--as' ? args.splice(0, 2)[1] : undefined;
  if (as !== undefined && !/^[\w.-]+\.exe$/i.test(as)) fail(USAGE, 2);
  const name = args.shift();
  const m = /^(node\.exe|bun-musl)-(x64|arm64)(?:@(.+))?$/.exec(name || '');
  if (!m || (as && m[1] !== 'node.exe')) fail(`${name ? `no runtime ${name}\n` : ''}${USAGE}`, 2);
  const [, runtime, arch, version] = m;
  let result;
  try {
    if (runtime === 'node.exe') {
      const wine = require('./wine');
      let nodeExe = wine.ensure(version, arch);
      if (prepareOnly) return;
      if (as) {
        // In a directory of its own, where no node.exe lies beside it, and
        // in the same tree, so that the same Wine runs it.
        const renamed = path.join(path.dirname(nodeExe), 'renamed', as);
        fs.mkdirSync(path.dirname(renamed), { recursive: true });
        fs.copyFileSync(nodeExe, renamed);
        nodeExe = renamed;
      }
      // node.exe writes only to files: its output is passed on once it ends.
      result = wine.runNodeExe(nodeExe, args, { cwd: process.cwd(), timeout });
      process.stdout.write(result.stdout);
      process.stderr.write(result.stderr);
    } else {
      const { file, env } = require('./bun-musl').prepare(arch, version || RUNTIMES.bun);
      if (prepareOnly) return;
      if (arch !== 'x64') require('./qemu-binfmt').hold();
      result = spawnSync(file, args, { stdio: 'inherit', env, timeout, killSignal: 'SIGKILL' });
    }
  } catch (err) {
    fail(err.message);
  }
  if (result.error) fail(`${name} did not finish: ${result.error.message}`);
  if (result.status === null) fail(`${name} was killed by ${result.signal}`);
  process.exitCode = result.status;
}

main();
