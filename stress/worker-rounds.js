#!/usr/bin/env node
// Worker threads that go away with reads in flight, round after round. Each
// round starts three workers at once, each loading the module for itself and
// queuing 100 reads of files of every outcome (one in 25 of 64 MiB). A worker
// is then terminated at once, terminated after a short pseudo-random delay,
// ends itself with process.exit, or is left to finish and report what it
// read. Afterwards this thread reads every file again.
//
//   node stress/worker-rounds.js [rounds] [module]
//
// rounds: default 200, about 75 s here; module: what gives `read`, the
// package unless named.
//
// Prints how each worker ended, and exits non-zero when a worker failed, a
// finished worker read something wrong, or a later read is wrong. A crash or
// hang is for the caller to see.
'use strict';
const { Worker } = require('worker_threads');
const fs = require('fs');
const path = require('path');
const { inTempDir, report, runMain } = require('./lib/report.js');

const root = process.argv[3] ? path.resolve(process.argv[3]) : path.resolve(__dirname, '..');
const BIG = 64 * 1024 * 1024;
const READS = 100;

// The outcome of a read as a short label, the same in every thread.
const label = (promise) => promise.then((b) => `bytes:${b.length}`,
  (e) => e.message + (e.code ? `:${e.code}` : ''));

const WORKER = `
  const { parentPort, workerData } = require('worker_threads');
  const { read } = require(workerData.root);
  const label = ${label.toString()};
  const { mix, mode } = workerData;
  const pending = [];
  for (let i = 0; i < ${READS}; i++) pending.push(label(read(mix[i % mix.length])));
  parentPort.postMessage('started');
  if (mode === 'exit') process.exit(7);
  if (mode === 'finish') Promise.all(pending).then((labels) => parentPort.postMessage(labels));
`;

// terminate() ends a worker with code 1, its own process.exit(7) with 7, and
// a worker whose reads have all settled ends by itself with 0, which a late
// terminate may also find.
const ALLOWED_EXITS = ['terminate-now:1', 'terminate-later:1', 'terminate-later:0', 'exit:7', 'finish:0'];
const MODES = ['terminate-now', 'terminate-later', 'exit', 'finish'];

function makeFiles(dir) {
  const files = {
    small: path.join(dir, 'small'),
    empty: path.join(dir, 'empty'),
    missing: path.join(dir, 'missing'),
    directory: dir,
  };
  fs.writeFileSync(files.small, 'small file\n');
  fs.writeFileSync(files.empty, '');
  const expected = {
    [files.small]: 'bytes:11',
    [files.empty]: 'bytes:0',
    [files.missing]: 'VOSKEL_FILE_OPEN_FAILED:ENOENT',
    [files.directory]: 'VOSKEL_FILE_OPEN_FAILED',
  };
  if (process.platform !== 'win32') {
    files.link = path.join(dir, 'link');
    fs.symlinkSync(files.small, files.link);
    expected[files.link] = 'VOSKEL_FILE_UNSAFE';
  }
  const others = Object.values(files);
  files.big = path.join(dir, 'big');
  const big = Buffer.alloc(BIG);
  for (let i = 0; i < BIG; i += 4096) big.writeUInt32LE(i, i);
  fs.writeFileSync(files.big, big);
  expected[files.big] = `bytes:${BIG}`;
  const mix = Array.from({ length: 25 }, (_, i) => (i === 0 ? files.big : others[i % others.length]));
  return { mix, expected };
}

async function main() {
  const rounds = Number(process.argv[2] || 200);
  const problems = [];
  const exits = {};
  let reported = 0;
  const started = Date.now();
  await inTempDir('voskel-workers-', async (dir) => {
    const { mix, expected } = makeFiles(dir);
    const want = Array.from({ length: READS }, (_, i) => expected[mix[i % mix.length]]);
    // A fixed sequence of delays, so a failing run can be replayed.
    let seed = 12345;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const spawnOne = (mode) => new Promise((resolve) => {
      const worker = new Worker(WORKER, { eval: true, workerData: { root, mix, mode } });
      worker.on('error', (err) => problems.push(`worker (${mode}) failed: ${err.stack}`));
      worker.on('message', (message) => {
        if (message === 'started') {
          if (mode === 'terminate-now') worker.terminate();
          if (mode === 'terminate-later') setTimeout(() => worker.terminate(), Math.floor(next() * 30));
        } else {
          reported++;
          if (JSON.stringify(message) !== JSON.stringify(want)) {
            problems.push(`a finished worker read ${JSON.stringify(message)}`);
          }
        }
      });
      worker.on('exit', (code) => {
        const key = `${mode}:${code}`;
        exits[key] = (exits[key] || 0) + 1;
        if (!ALLOWED_EXITS.includes(key)) problems.push(`a worker ended as ${key}`);
        resolve();
      });
    });
    for (let round = 0; round < rounds; round++) {
      await Promise.all([0, 1, 2].map((k) => spawnOne(MODES[(round + k) % MODES.length])));
    }
    if (reported !== (exits['finish:0'] || 0)) problems.push('a finished worker never reported');
    const { read } = require(root);
    const after = await Promise.all(mix.map((f) => label(read(f))));
    if (JSON.stringify(after) !== JSON.stringify(mix.map((f) => expected[f]))) {
      problems.push(`later reads gave ${JSON.stringify(after)}`);
    }
  });
  report(`worker rounds: ${rounds} rounds of 3 workers, ${READS} reads each, ` +
    `${((Date.now() - started) / 1000).toFixed(1)} s`, Object.entries(exits).sort(), problems);
}

runMain(main);
