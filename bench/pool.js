'use strict';
// <runtime> pool.js CONTENDER FILE COUNT [MODULE]
//
// In this fresh process, starts COUNT reads of FILE at once with CONTENDER
// (read, fs.promises.readFile, fallback) and prints, as JSON, the threads
// the process has beyond those it had before the first call, by name
// (/proc/self/task/*/comm), at their most while the reads are in flight
// and once they have settled: the pool each runtime runs the reads on, as
// it runs it, whatever it is said to honour. A runtime that starts its pool
// lazily shows it only here, not at start-up.
const fs = require('fs');
const path = require('path');

const [which, file, countText, modulePath] = process.argv.slice(2);
const CONTENDERS = {
  read: () => require(modulePath || '..').read,
  'fs.promises.readFile': () => (p) => fs.promises.readFile(p),
  fallback: () => require(path.join(__dirname, '..', 'fallback.js')).read,
};
const count = Number(countText);
if (!CONTENDERS[which] || !(count > 0)) {
  throw new Error(`usage: pool.js ${Object.keys(CONTENDERS).join('|')} FILE COUNT [MODULE]`);
}
const fn = CONTENDERS[which]();

function threads() {
  const names = new Map();
  for (const tid of fs.readdirSync('/proc/self/task')) {
    let name;
    try {
      name = fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim();
    } catch {
      continue;  // a thread that ended while the list was read
    }
    // "Bun Pool 3" and the like: one name per kind of thread.
    name = name.replace(/[\s-]*\d+$/, '');
    names.set(name, (names.get(name) || 0) + 1);
  }
  return names;
}

// The threads of `now` beyond those of `base`, by name.
function beyond(base, now) {
  const out = {};
  for (const [name, n] of now) if (n > (base.get(name) || 0)) out[name] = n - (base.get(name) || 0);
  return out;
}
const total = (counts) => Object.values(counts).reduce((a, b) => a + b, 0);

async function main() {
  const base = threads();
  let most = {};
  const sample = () => {
    const now = beyond(base, threads());
    if (total(now) > total(most)) most = now;
  };
  const all = [];
  for (let i = 0; i < count; i++) all.push(fn(file));
  const timer = setInterval(sample, 2);
  await Promise.all(all);
  clearInterval(timer);
  sample();
  // Threads a runtime starts a moment after the work that asked for them.
  await new Promise((resolve) => setTimeout(resolve, 100));
  sample();
  fs.writeSync(1, `${JSON.stringify({ most, settled: beyond(base, threads()) })}\n`);
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
