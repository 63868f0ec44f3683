'use strict';
// One runtime line of npm run bench: run.js starts this file in each runtime,
// in a process of its own, with the plan as JSON in argv[2], and reads the
// figures from the last line of its output, as JSON.
//
// Every case (size x mode) runs in rounds; in each round every contender runs
// for one slice, in an order that turns with the round, so that drift of the
// machine (other load, the CPU's clock) falls on all of them alike. A
// contender's figure is the median of its rounds. The Buffers of one slice
// are collected before the next begins, outside every slice.
//
// Modes: a burst starts `inFlight` calls at once and waits for all of them
// before the next burst; a closed loop keeps `inFlight` lanes, each starting
// its next call when the last one settles. fs.readFileSync blocks, so its
// calls follow one another in both.
const fs = require('fs');
const util = require('util');

const plan = JSON.parse(process.argv[2]);
const { read } = plan.module ? require(plan.module) : require('..');
const floor = require(plan.floor);
// Another build of the module, timed beside the first in the same rounds.
const other = plan.compare ? require(plan.compare).read : null;
// The package's JavaScript read(), where it has one (run.js says which).
const fallback = plan.fallback ? require(plan.fallback).read : null;
const readFileCallback = util.promisify(fs.readFile);

const collect = typeof Bun !== 'undefined' ? () => Bun.gc(true) : global.gc;
if (typeof collect !== 'function') throw new Error('line.js needs the collector: node --expose-gc');

// Time the JavaScript thread spent on a processor, in nanoseconds: the
// kernel's count for this process's first thread, which runs JavaScript in
// Node.js and Bun. The kernel brings it up to date at each tick and switch,
// which is fine enough over a slice.
const SCHEDSTAT = `/proc/self/task/${process.pid}/schedstat`;
const hasSchedstat = fs.existsSync(SCHEDSTAT);
function mainThreadNs() {
  if (!hasSchedstat) return 0;
  return Number(fs.readFileSync(SCHEDSTAT, 'latin1').split(' ')[0]);
}

// What a careful caller writes by hand for a path it does not trust: the
// open follows no final link and waits on no FIFO, and the kind and size are
// checked on the handle that is then read.
const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
const GUARD_LIMIT = 512 * 1024 * 1024;
async function guardedReadFile(file) {
  const handle = await fs.promises.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  try {
    const stats = await handle.stat();
    if (!stats.isFile() || stats.size > GUARD_LIMIT) throw new Error(`refused: ${file}`);
    return await handle.readFile();
  } finally {
    await handle.close();
  }
}

// `key` is the name run.js's --contenders takes; read() always runs.
const CONTENDERS = [
  { key: 'read', name: 'read', call: (file) => read(file) },
  { key: 'readfile', name: 'fs.promises.readFile', call: (file) => fs.promises.readFile(file) },
  { key: 'guard', name: 'hand-written guard', call: (file) => guardedReadFile(file) },
  { key: 'callback', name: 'fs.readFile', call: (file) => readFileCallback(file) },
  { key: 'sync', name: 'fs.readFileSync', sync: true, call: (file) => fs.readFileSync(file) },
  { key: 'empty', name: 'floor: empty work', call: () => floor.empty() },
  { key: 'copy', name: 'floor: copy', call: (file, size) => floor.copy(size) },
  ...(other ? [{ key: 'compare', name: 'read (--compare)', call: (file) => other(file) }] : []),
  ...(fallback ? [{ key: 'fallback', name: 'fallback.js', call: (file) => fallback(file) }] : []),
].filter((c) => c.key === 'read' || !plan.contenders || plan.contenders.includes(c.key));

const now = () => process.hrtime.bigint();

async function burst(contender, file, size, inFlight, ms) {
  const deadline = now() + BigInt(Math.round(ms * 1e6));
  let calls = 0;
  do {
    if (contender.sync) {
      for (let i = 0; i < inFlight; i++) contender.call(file, size);
    } else {
      const all = new Array(inFlight);
      for (let i = 0; i < inFlight; i++) all[i] = contender.call(file, size);
      await Promise.all(all);
    }
    calls += inFlight;
  } while (now() < deadline);
  return calls;
}

async function loop(contender, file, size, inFlight, ms) {
  const deadline = now() + BigInt(Math.round(ms * 1e6));
  if (contender.sync) {
    let calls = 0;
    do {
      contender.call(file, size);
      calls++;
    } while (now() < deadline);
    return calls;
  }
  let calls = 0;
  async function lane() {
    do {
      await contender.call(file, size);
      calls++;
    } while (now() < deadline);
  }
  const lanes = [];
  for (let i = 0; i < inFlight; i++) lanes.push(lane());
  await Promise.all(lanes);
  return calls;
}

const MODES = { burst, loop };

async function slice(contender, mode, file, size, inFlight, ms) {
  collect();
  const cpu0 = mainThreadNs();
  const t0 = now();
  const calls = await MODES[mode](contender, file, size, inFlight, ms);
  const seconds = Number(now() - t0) / 1e9;
  const cpu = mainThreadNs() - cpu0;
  return { calls, seconds, mainNs: cpu };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function measure({ file, size, inFlight, rounds, sliceMs, warm }, mode) {
  const per = CONTENDERS.map(() => ({ rates: [], mainNsPerCall: [] }));
  if (warm) for (const contender of CONTENDERS) await slice(contender, mode, file, size, inFlight, plan.warmMs);
  for (let round = 0; round < rounds; round++) {
    for (let k = 0; k < CONTENDERS.length; k++) {
      const index = (k + round) % CONTENDERS.length;
      const got = await slice(CONTENDERS[index], mode, file, size, inFlight, sliceMs);
      per[index].rates.push(got.calls / got.seconds);
      per[index].mainNsPerCall.push(got.mainNs / got.calls);
    }
  }
  const out = {};
  CONTENDERS.forEach((contender, index) => {
    out[contender.name] = {
      callsPerSecond: median(per[index].rates),
      mainUsPerCall: hasSchedstat ? median(per[index].mainNsPerCall) / 1000 : null,
      rounds: per[index].rates.map((r) => Math.round(r * 10) / 10),
    };
  });
  return out;
}

async function main() {
  // The page cache holds every file before anything is timed, and read()
  // returns each one whole.
  for (const { size, file } of plan.cases) {
    const expected = fs.readFileSync(file);
    for (const { name, call } of CONTENDERS.filter((c) => !c.sync && !c.name.startsWith('floor'))) {
      const got = await call(file, size);
      if (got.length !== size || !got.equals(expected)) throw new Error(`${name} returned wrong content for ${file}`);
    }
  }
  for (const { size } of plan.cases) {
    const copied = await floor.copy(size);
    if (copied.length !== size) throw new Error(`the copy floor made ${copied.length} bytes, not ${size}`);
  }
  const results = [];
  for (const c of plan.cases) {
    for (const mode of plan.modes) {
      const contenders = await measure(c, mode);
      results.push({ size: c.size, mode, inFlight: c.inFlight, contenders });
      process.stderr.write('.');
    }
  }
  process.stdout.write(`${JSON.stringify({ results })}\n`);
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
