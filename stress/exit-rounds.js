#!/usr/bin/env node
// Processes that exit with reads in flight, over and over: each child queues
// reads of a 64 MiB file and of files of other outcomes, from its main thread
// and from a worker thread, then calls process.exit after a pseudo-random
// delay, or simply lets its script end. Every child must exit with 0, by
// itself and in time.
//
//   node stress/exit-rounds.js [children]     (default 200, about 50 s here)
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { inTempDir, report, runMain } = require('./lib/report.js');

const root = path.resolve(__dirname, '..');

const CHILD = `
  const { Worker, isMainThread, workerData } = require('worker_threads');
  const { root, files, delay } = isMainThread ? JSON.parse(process.argv[1]) : workerData;
  const { read } = require(root);
  for (let i = 0; i < 100; i++) read(files[i % files.length]).catch(() => {});
  if (isMainThread) {
    new Worker(__CHILD__, { eval: true, workerData: { root, files } });
    if (delay >= 0) setTimeout(() => process.exit(0), delay);
  }
`;

function runChild(data) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', CHILD.replace('__CHILD__', JSON.stringify(CHILD)),
      JSON.stringify(data)], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

async function main() {
  const children = Number(process.argv[2] || 200);
  const problems = [];
  const counts = {};
  const started = Date.now();
  await inTempDir('voskel-exit-', async (dir) => {
    const big = path.join(dir, 'big');
    fs.writeFileSync(big, Buffer.alloc(64 * 1024 * 1024, 1));
    const small = path.join(dir, 'small');
    fs.writeFileSync(small, 'small');
    const files = [big, small, path.join(dir, 'missing'), dir, small, small, small, small, small, small];
    let seed = 54321;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    // A few children at a time, so that exits overlap with other children's reads.
    for (let i = 0; i < children; i += 4) {
      const batch = [];
      for (let k = i; k < Math.min(children, i + 4); k++) {
        // One child in five lets its script end with the reads pending.
        const delay = k % 5 === 4 ? -1 : Math.floor(next() * 50);
        batch.push(runChild({ root, files, delay }).then((r) => {
          const key = `${delay < 0 ? 'script end' : 'process.exit'} -> ${r.signal || r.code}`;
          counts[key] = (counts[key] || 0) + 1;
          if (r.code !== 0 || r.signal) problems.push(`child ${k} ended ${r.signal || r.code}: ${r.stderr}`);
        }));
      }
      await Promise.all(batch);
    }
  });
  report(`exit rounds: ${children} children, ${((Date.now() - started) / 1000).toFixed(1)} s`,
    Object.entries(counts).sort(), problems);
}

runMain(main);
