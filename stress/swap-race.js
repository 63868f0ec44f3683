#!/usr/bin/env node
// The swap race: a second process swaps one path between a plain file and a
// symbolic link to a secret file, by atomic renames, as fast as it can, while
// many reads of that path are in flight. A read may see either state, but it
// must never return the secret's bytes: the check and the read are made on
// one handle, so whatever was refused cannot be read afterwards. With
// `swapIn: 'fifo'` the path is swapped with a FIFO instead, and a read must
// never return anything but the plain file's bytes.
//
//   node stress/swap-race.js [reads] [in-flight]
//
// Defaults: 500,000 reads, 64 in flight, on a pool of 16 threads unless
// UV_THREADPOOL_SIZE says otherwise; about five seconds here.
//
// Prints each outcome with its count, and exits non-zero when the secret was
// returned or when either state was never seen (the race did not run).
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { inTempDir, report, runMain } = require('./lib/report.js');

const PLAIN = Buffer.from('plain file bytes\n');
const SECRET = Buffer.from('SECRET target bytes, never to be returned\n');

// The swapper: runs in its own process, so the swaps never wait for the
// reader's event loop. Each state is built under a temporary name and
// renamed onto the path, so the path always exists. It stops by itself when
// its parent goes away or its time is up, whichever comes first.
function swapper(dir, seconds, swapIn) {
  const target = path.join(dir, 'swapped');
  const plain = path.join(dir, 'plain');
  const secret = path.join(dir, 'secret');
  const tmpPlain = path.join(dir, 'tmp-plain');
  const tmpOther = path.join(dir, 'tmp-other');
  // A FIFO cannot be made from node, so it is made once and hard-linked.
  const other = swapIn === 'fifo'
    ? () => fs.linkSync(path.join(dir, 'fifo'), tmpOther)
    : () => fs.symlinkSync(secret, tmpOther);
  const parent = process.ppid;
  const deadline = Date.now() + seconds * 1000;
  let swaps = 0;
  for (;;) {
    fs.linkSync(plain, tmpPlain);
    fs.renameSync(tmpPlain, target);
    other();
    fs.renameSync(tmpOther, target);
    swaps += 2;
    if (swaps === 2) process.stdout.write('ready\n');
    if ((swaps & 1023) === 0 && (process.ppid !== parent || Date.now() > deadline)) break;
  }
}

function outcomeOf(buffer, error) {
  if (error) return error.code ? `${error.message} (${error.code})` : error.message;
  if (buffer.equals(PLAIN)) return 'plain bytes';
  if (buffer.equals(SECRET)) return 'SECRET BYTES';
  return `other bytes (${buffer.length})`;
}

// Runs the race against `read` (the package's unless given) and resolves
// with a map from outcome to count.
async function runSwapRace({ reads, inFlight, seconds = 120, swapIn = 'link', read = require('..').read }) {
  return inTempDir('voskel-swap-', (dir) => race(read, dir, { reads, inFlight, seconds, swapIn }));
}

async function race(read, dir, { reads, inFlight, seconds, swapIn }) {
  const target = path.join(dir, 'swapped');
  fs.writeFileSync(path.join(dir, 'plain'), PLAIN);
  fs.writeFileSync(path.join(dir, 'secret'), SECRET);
  fs.writeFileSync(target, PLAIN);
  if (swapIn === 'fifo') execFileSync('mkfifo', [path.join(dir, 'fifo')]);

  const child = spawn(process.execPath, [__filename, '--swapper', dir, String(seconds), swapIn], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const counts = new Map();
  try {
    await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code, signal) => reject(new Error(`swapper ended early: ${code ?? signal}`)));
      child.once('error', reject);
    });
    let started = 0;
    const runner = async () => {
      while (started < reads) {
        started++;
        let outcome;
        try {
          outcome = outcomeOf(await read(target), null);
        } catch (err) {
          outcome = outcomeOf(null, err);
        }
        counts.set(outcome, (counts.get(outcome) || 0) + 1);
      }
    };
    await Promise.all(Array.from({ length: inFlight }, runner));
  } finally {
    child.kill('SIGKILL');
    await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null
      ? resolve() : child.once('exit', resolve)));
  }
  return counts;
}

// The verdict on a run: a list of problems, empty when the run passed.
function judge(counts) {
  const problems = [];
  if (counts.get('SECRET BYTES')) problems.push('the link target was returned');
  const other = [...counts.keys()].filter((outcome) => outcome.startsWith('other bytes'));
  if (other.length) problems.push(`bytes of neither file were returned: ${other.join(', ')}`);
  if (!counts.get('plain bytes')) problems.push('the plain file was never read');
  if (!counts.get('VOSKEL_FILE_UNSAFE')) problems.push('the swapped-in state was never seen');
  return problems;
}

async function main() {
  const reads = Number(process.argv[2] || 500000);
  const inFlight = Number(process.argv[3] || 64);
  const started = Date.now();
  const counts = await runSwapRace({ reads, inFlight });
  report(`swap race: ${reads} reads, ${inFlight} in flight, ${((Date.now() - started) / 1000).toFixed(1)} s`,
    [...counts].sort((a, b) => b[1] - a[1]), judge(counts));
}

if (process.argv[2] === '--swapper') {
  swapper(process.argv[3], Number(process.argv[4]), process.argv[5]);
} else if (require.main === module) {
  // More pool threads put more opens into the window between two swaps; the
  // pool is sized when the first read is queued, so setting it here counts.
  process.env.UV_THREADPOOL_SIZE = process.env.UV_THREADPOOL_SIZE || '16';
  if (process.platform === 'win32') {
    console.log('swap race: skipped on win32 (needs POSIX symbolic links and renames over them)');
  } else {
    runMain(main);
  }
}

module.exports = { runSwapRace, judge };
