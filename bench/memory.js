'use strict';
// node --expose-gc memory.js <read|fs.promises.readFile> FILE [MODULE]
// (or bun memory.js ...)
// One call reads FILE in this fresh process, with read() from MODULE if it
// is given, else from the package. Prints, as JSON, how far the
// resident set rose above what it was just before the call (the kernel's
// high-water mark, reset first) and the longest time the event loop went
// without turning while the call was in flight.
const fs = require('fs');

const [which, file, modulePath] = process.argv.slice(2);
const { read } = require(modulePath || '..');
const fn = which === 'read' ? read : fs.promises.readFile;
const collect = typeof Bun !== 'undefined' ? () => Bun.gc(true) : global.gc;

function status(field) {
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return Number(match[1]) * 1024;
}

async function main() {
  // Load everything the call needs (the module, the thread pool) on a small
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
  const content = await fn(file);
  done = true;
  await new Promise((resolve) => setImmediate(resolve));
  const peak = status('VmHWM');
  process.stdout.write(JSON.stringify({ length: content.length, baselineBytes: baseline,
    peakBytes: peak - baseline, stallUs: Number(stall) / 1000 }) + '\n');
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
