#!/usr/bin/env node
// Builds the libFuzzer targets with clang into build/fuzz and runs each one
// for a bounded time.
//
//   node scripts/checks/fuzz.js [seconds]   each target for that long (default 60),
//                                    keeping a corpus in build/fuzz/corpus/
//   node scripts/checks/fuzz.js --smoke     each target for a few seconds, no corpus
//
// A target that finds a fault stops, leaves its crash-* input in build/fuzz
// and makes this script exit non-zero.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.join(root, 'build', 'fuzz');
const TARGETS = ['path_fuzz', 'read_loop_fuzz'];

const smoke = process.argv.includes('--smoke');
const seconds = smoke ? 4 : Number(process.argv[2] || 60);
if (!Number.isFinite(seconds) || seconds <= 0) {
  console.error('usage: node scripts/checks/fuzz.js [seconds] | --smoke');
  process.exit(2);
}

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...options });
  if (result.error) {
    console.error(`fuzz: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  return result.status;
}

if (run('cmake', ['-S', path.join(root, 'fuzz'), '-B', buildDir, '-DCMAKE_CXX_COMPILER=clang++',
  '-DCMAKE_BUILD_TYPE=RelWithDebInfo']) !== 0 ||
    run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.cpus().length))]) !== 0) {
  console.error('fuzz: the build failed (clang++ and libclang-rt-14-dev are needed)');
  process.exit(1);
}

let failed = 0;
for (const target of TARGETS) {
  const args = [`-max_total_time=${seconds}`, '-print_final_stats=1', '-max_len=4096'];
  if (!smoke) {
    const corpus = path.join(buildDir, 'corpus', target);
    fs.mkdirSync(corpus, { recursive: true });
    args.push(corpus);
  }
  console.log(`fuzz: ${target} for ${seconds} s`);
  const status = run(path.join(buildDir, target), args, { cwd: buildDir });
  console.log(`fuzz: ${target} ${status === 0 ? 'found nothing' : 'FOUND A FAULT'}`);
  if (status !== 0) failed++;
}
process.exit(failed === 0 ? 0 : 1);
