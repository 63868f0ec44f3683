'use strict';
// <runtime> memory.js CONTENDER FILE COUNT END [MODULE]
//
// In this fresh process, starts COUNT reads of FILE at once with CONTENDER
// (read, read-bounded, fs.promises.readFile), with read() from MODULE if it
// is given, else from the package. END is what follows:
//
//   settle  wait until every read has settled, each content dropped as it
//           comes (so what the peak holds is the reads in flight, not what
//           the caller keeps), then print, as JSON, how far the resident set
//           rose above what it was just before the reads (the kernel's
//           high-water mark, reset first), how long they took and the
//           longest time the event loop went without turning;
//   exit    print the baseline and call process.exit() at once, with every
//           read still pending: what that costs shows only from outside, so
//           run.js runs this file under bench/native/peak.cpp.
//
// read-bounded is read() behind boundedRead(), the pattern the README gives
// for many reads: at most BOUND in flight, the others waiting their turn in
// JavaScript, where they hold no thread of the pool and no buffer.
const fs = require('fs');

const BOUND = 16;

const [which, file, countText, end, modulePath] = process.argv.slice(2);
const { read } = require(modulePath || '..');
const count = Number(countText);

// The README's pattern, word for word.
function boundedRead(limit) {
  let active = 0;
  const waiting = [];
  function next() {
    while (active < limit && waiting.length > 0) {
      const { path, resolve, reject } = waiting.shift();
      active++;
      read(path).then(resolve, reject).finally(() => {
        active--;
        next();
      });
    }
  }
  return (path) => new Promise((resolve, reject) => {
    waiting.push({ path, resolve, reject });
    next();
  });
}

const CONTENDERS = {
  read: (path) => read(path),
  'read-bounded': boundedRead(BOUND),
  'fs.promises.readFile': (path) => fs.promises.readFile(path),
};
const fn = CONTENDERS[which];
if (!fn || !(count > 0) || !['settle', 'exit'].includes(end)) {
  throw new Error(`usage: memory.js ${Object.keys(CONTENDERS).join('|')} FILE COUNT settle|exit [MODULE]`);
}
const collect = typeof Bun !== 'undefined' ? () => Bun.gc(true) : global.gc;
if (typeof collect !== 'function') throw new Error('memory.js needs the collector: --expose-gc');

function status(field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(match[1]) * 1024;
}

// A write of its own, not console.log: the line must be out before
// process.exit(), in every runtime.
function print(value) {
  fs.writeSync(1, `${JSON.stringify(value)}\n`);
}

async function main() {
  // Load everything the calls need (the module, the thread pool) on a small
  // file first, so that the baseline holds it.
  await fn(__filename);
  collect();
  await new Promise((resolve) => setTimeout(resolve, 50));
  fs.writeFileSync('/proc/self/clear_refs', '5');  // high-water mark := current
  const baseline = status('VmRSS');

  let stall = 0n;
  let last = process.hrtime.bigint();
  let done = false;
  function tick() {
    const now = process.hrtime.bigint();
    if (now - last > stall) stall = now - last;
    last = now;
    if (!done) setImmediate(tick);
  }
  setImmediate(tick);
  const started = process.hrtime.bigint();
  const all = [];
  for (let i = 0; i < count; i++) all.push(fn(file).then((content) => content.length));
  if (end === 'exit') {
    print({ baselineBytes: baseline });
    process.exit(0);
  }
  const lengths = await Promise.all(all);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  done = true;
  await new Promise((resolve) => setImmediate(resolve));
  const peak = status('VmHWM');
  print({ bound: BOUND, length: lengths[0], baselineBytes: baseline, peakBytes: peak - baseline, ms,
    stallUs: Number(stall) / 1000 });
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
