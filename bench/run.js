#!/usr/bin/env node
'use strict';
// npm run bench: read() beside fs.promises.readFile, util.promisify(fs.readFile)
// and fs.readFileSync, and beside two native programs of ours that use no
// Node.js at all: the machine's limit (one open, the size, one read of that
// size, one close) and a model of read()'s own work (the same open, the
// doubling read loop on a few threads, one copy into a fresh block on one
// completion thread).
//
// Beside them, the main thread's copy alone (Buffer.from), which bounds any
// call that copies the content once on the main thread.
//
// Every case is run in rounds, and every round runs each contender once for a
// short slice, in an order that turns with the round, so that drift of the
// machine (other load, the page cache, the CPU's clock) falls on all of them
// alike. A harness that measures one contender after the other cannot do
// that, nor put the native programs' own figures in the same table, so the
// loop is this file's own.
//
// Figures are for files that sit in the page cache: each file is read once
// before it is measured. The script prints figures and ratios; it judges
// nothing and always exits 0 unless something failed to run.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const util = require('util');
const { read } = require('..');

const KiB = 1024;
const MiB = 1024 * KiB;
const SIZES = [0, 4 * KiB, 64 * KiB, MiB, 16 * MiB, 256 * MiB];
const CONCURRENCY = [1, 16, 256];
// Calls in flight at once never hold more than this many bytes of file
// content. The host runs read() and fs.readFile on a pool of a few threads,
// so beyond a few calls of a large file the others only wait in its queue,
// each holding its Buffer; 256 calls of 256 MiB would need 64 GiB.
const IN_FLIGHT_BYTES = 1024 * MiB;
const ROUNDS = Number(process.env.VOSKEL_BENCH_ROUNDS || 5);
const SLICE_MS = Number(process.env.VOSKEL_BENCH_SLICE_MS || 120);
const WARM_MS = 30;
const POOL = Number(process.env.UV_THREADPOOL_SIZE || 4);

const root = path.resolve(__dirname, '..');
const nativeDir = path.join(root, 'build', process.platform, 'bench');
const LIMIT = path.join(nativeDir, 'voskel_bench_limit');
const MODEL = path.join(nativeDir, 'voskel_bench_model');

const readFileCallback = util.promisify(fs.readFile);

function label(size) {
  if (size >= MiB) return `${size / MiB} MiB`;
  if (size >= KiB) return `${size / KiB} KiB`;
  return `${size} B`;
}

function makeFiles(dir) {
  // Random bytes, so that nothing on the way can take a shortcut on zeros;
  // one random MiB repeated is as good for that and quick to make.
  const block = require('crypto').randomBytes(MiB);
  const files = new Map();
  for (const size of SIZES) {
    const file = path.join(dir, `file-${size}`);
    const fd = fs.openSync(file, 'w');
    for (let written = 0; written < size;) {
      const n = Math.min(block.length, size - written);
      fs.writeSync(fd, block, 0, n);
      written += n;
    }
    fs.closeSync(fd);
    files.set(size, file);
  }
  return files;
}

// Keeps `lanes` calls in flight until the deadline; every lane makes at least
// one call. Returns the latency of each call in microseconds.
async function runAsync(fn, file, lanes, ms) {
  const samples = [];
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(ms) * 1000000n;
  async function lane() {
    do {
      const t0 = process.hrtime.bigint();
      await fn(file);
      samples.push(Number(process.hrtime.bigint() - t0) / 1000);
    } while (process.hrtime.bigint() < deadline);
  }
  const all = [];
  for (let i = 0; i < lanes; i++) all.push(lane());
  await Promise.all(all);
  return { samples, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

// Calls that block the loop can only follow one another.
function runBlocking(call, ms) {
  const samples = [];
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(ms) * 1000000n;
  do {
    const t0 = process.hrtime.bigint();
    call();
    samples.push(Number(process.hrtime.bigint() - t0) / 1000);
  } while (process.hrtime.bigint() < deadline);
  return { samples, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

// The main thread's copy alone: a fresh Buffer copied from one that holds the
// file, back to back. Any call that copies the content once on the main
// thread does at least this much there per call, so this bounds its calls per
// second however many run at once. The source stays in this core's cache, so
// the bound is generous.
function runCopy(file, ms) {
  const content = fs.readFileSync(file);
  return runBlocking(() => Buffer.from(content), ms);
}

// The native programs measure themselves. Their reading threads stand for the
// host's pool, so they never run more threads than it has; the model hands
// each block to one completion thread, with as many calls in flight as lanes.
function runNative(program, file, lanes, ms) {
  const threads = String(Math.min(lanes, POOL));
  const result = spawnSync(program, [file, threads, String(lanes), String(ms)], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`${path.basename(program)} failed: ${result.stderr || result.error}`);
  }
  const figures = JSON.parse(result.stdout);
  return { calls: figures.calls, seconds: figures.seconds, p50: figures.p50_us, p99: figures.p99_us };
}

const CONTENDERS = [
  { name: 'read', run: (file, lanes, ms) => runAsync(read, file, lanes, ms) },
  { name: 'fs.promises.readFile', run: (file, lanes, ms) => runAsync(fs.promises.readFile, file, lanes, ms) },
  { name: 'promisify(fs.readFile)', run: (file, lanes, ms) => runAsync(readFileCallback, file, lanes, ms) },
  { name: 'fs.readFileSync', sync: true, run: (file, lanes, ms) => runBlocking(() => fs.readFileSync(file), ms) },
  { name: 'main-thread copy alone', sync: true, run: (file, lanes, ms) => runCopy(file, ms) },
  { name: 'native limit', native: true, run: (file, lanes, ms) => runNative(LIMIT, file, lanes, ms) },
  { name: 'native model', native: true, run: (file, lanes, ms) => runNative(MODEL, file, lanes, ms) },
];

function percentile(sorted, fraction) {
  return sorted[Math.round(fraction * (sorted.length - 1))];
}

function settle() {
  // The previous slice's Buffers are garbage; collect them now rather than
  // in the middle of the next contender's slice.
  if (global.gc) global.gc();
}

async function measureCase(file, size, concurrency) {
  const lanes = size === 0 ? concurrency : Math.min(concurrency, Math.max(1, Math.floor(IN_FLIGHT_BYTES / size)));
  const totals = CONTENDERS.map(() => ({ calls: 0, seconds: 0, samples: [], nativeP50: [], nativeP99: [] }));
  for (const contender of CONTENDERS) {
    settle();
    await contender.run(file, lanes, WARM_MS);
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (let k = 0; k < CONTENDERS.length; k++) {
      const index = (k + round) % CONTENDERS.length;
      const contender = CONTENDERS[index];
      const total = totals[index];
      settle();
      const outcome = await contender.run(file, lanes, SLICE_MS);
      total.seconds += outcome.seconds;
      if (contender.native) {
        total.calls += outcome.calls;
        total.nativeP50.push(outcome.p50);
        total.nativeP99.push(outcome.p99);
      } else {
        total.calls += outcome.samples.length;
        for (const sample of outcome.samples) total.samples.push(sample);
      }
    }
  }
  return CONTENDERS.map((contender, index) => {
    const total = totals[index];
    let p50;
    let p99;
    if (contender.native) {
      // Each run reports its own percentiles; the median run's stand.
      p50 = total.nativeP50.sort((a, b) => a - b)[total.nativeP50.length >> 1];
      p99 = total.nativeP99.sort((a, b) => a - b)[total.nativeP99.length >> 1];
    } else {
      const sorted = Float64Array.from(total.samples).sort();
      p50 = percentile(sorted, 0.5);
      p99 = percentile(sorted, 0.99);
    }
    return { name: contender.name, lanes: contender.sync ? 1 : (contender.native ? Math.min(lanes, POOL) : lanes),
      callsPerSecond: total.calls / total.seconds, calls: total.calls, p50, p99 };
  });
}

// Peak memory and the longest stall of the event loop while one call reads
// the largest file, in a fresh process so that nothing else is resident.
function measureMemory(file, size, which) {
  const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'memory.js'), which, file],
    { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`memory.js ${which} failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

function fixed(value, digits) {
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(digits > 1 ? 1 : digits);
  return value.toFixed(digits);
}

function latency(us) {
  if (us >= 10000) return `${(us / 1000).toFixed(0)} ms`;
  if (us >= 1000) return `${(us / 1000).toFixed(1)} ms`;
  return `${us.toFixed(us >= 100 ? 0 : 1)} µs`;
}

function machine() {
  const cpu = os.cpus()[0];
  return `${os.cpus().length} cores (${cpu ? cpu.model.trim() : 'unknown CPU'}), ` +
    `${(os.totalmem() / 1024 ** 3).toFixed(0)} GiB, Linux ${os.release()}, Node ${process.version}, ` +
    `thread pool ${POOL}`;
}

async function main() {
  for (const program of [LIMIT, MODEL]) {
    if (!fs.existsSync(program)) throw new Error(`${program} is missing: run npm run build`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-bench-'));
  try {
    const files = makeFiles(dir);
    // Warm the page cache, and check once that read() returns the file.
    for (const [size, file] of files) {
      const expected = fs.readFileSync(file);
      const got = await read(file);
      if (got.length !== size || !got.equals(expected)) throw new Error(`read() returned wrong content for ${label(size)}`);
    }

    console.log(`Machine: ${machine()}`);
    console.log(`Cached reads; ${ROUNDS} interleaved rounds of ${SLICE_MS} ms per contender and case; ` +
      `at most ${IN_FLIGHT_BYTES / MiB} MiB of content in flight (so fewer lanes for the largest files).`);
    console.log('Ratios are of calls per second: >1 means faster than the contender named in the column.');
    console.log('');
    console.log('| size | conc. | contender | lanes | calls/s | MiB/s | p50 | p99 | vs fs.promises | vs limit | vs model |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|');
    const summary = [];
    for (const size of SIZES) {
      for (const concurrency of CONCURRENCY) {
        const rows = await measureCase(files.get(size), size, concurrency);
        const base = rows.find((row) => row.name === 'fs.promises.readFile').callsPerSecond;
        const limit = rows.find((row) => row.name === 'native limit').callsPerSecond;
        const model = rows.find((row) => row.name === 'native model').callsPerSecond;
        for (const row of rows) {
          console.log(`| ${label(size)} | ${concurrency} | ${row.name} | ${row.lanes} | ${fixed(row.callsPerSecond, 1)} | ` +
            `${size ? fixed(row.callsPerSecond * size / MiB, 1) : '-'} | ${latency(row.p50)} | ${latency(row.p99)} | ` +
            `${(row.callsPerSecond / base).toFixed(2)}x | ${(row.callsPerSecond / limit).toFixed(2)}x | ` +
            `${(row.callsPerSecond / model).toFixed(2)}x |`);
        }
        const mine = rows.find((row) => row.name === 'read').callsPerSecond;
        const copy = rows.find((row) => row.name === 'main-thread copy alone').callsPerSecond;
        const own = rows.find((row) => row.name === 'read');
        const ratio = (name) => own.callsPerSecond / rows.find((row) => row.name === name).callsPerSecond;
        summary.push({ size, concurrency, lanes: own.lanes, own, vsFs: mine / base, vsModel: mine / model,
          vsLimit: mine / limit, vsPromisify: ratio('promisify(fs.readFile)'), vsSync: ratio('fs.readFileSync'),
          copyVsFs: copy / base });
      }
    }

    console.log('');
    console.log('read() in short (ratios of its calls per second to each other contender\'s):');
    console.log('| size | conc. (lanes) | calls/s | MiB/s | p50 | p99 | vs fs.promises | vs promisify | ' +
      'vs readFileSync | vs limit | vs model | copy alone vs fs.promises |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (const s of summary) {
      const lanes = s.lanes === s.concurrency ? `${s.concurrency}` : `${s.concurrency} (${s.lanes})`;
      console.log(`| ${label(s.size)} | ${lanes} | ${fixed(s.own.callsPerSecond, 1)} | ` +
        `${s.size ? fixed(s.own.callsPerSecond * s.size / MiB, 1) : '-'} | ${latency(s.own.p50)} | ${latency(s.own.p99)} | ` +
        `${s.vsFs.toFixed(2)}x | ${s.vsPromisify.toFixed(2)}x | ${s.vsSync.toFixed(2)}x | ${s.vsLimit.toFixed(2)}x | ` +
        `${s.vsModel.toFixed(2)}x | ${s.copyVsFs.toFixed(2)}x |`);
    }

    console.log('');
    console.log(`One call reading ${label(SIZES[SIZES.length - 1])} in a fresh process:`);
    console.log('| contender | peak RSS above baseline | × file size | longest event-loop stall |');
    console.log('|---|---|---|---|');
    const largest = SIZES[SIZES.length - 1];
    const memory = {};
    for (const which of ['read', 'fs.promises.readFile']) {
      const m = measureMemory(files.get(largest), largest, which);
      memory[which] = m;
      console.log(`| ${which} | ${(m.peakBytes / MiB).toFixed(0)} MiB | ${(m.peakBytes / largest).toFixed(2)}x | ` +
        `${latency(m.stallUs)} |`);
    }

    console.log('');
    console.log('read() against the goals (figures of this run):');
    const at = (size, concurrency) => summary.find((s) => s.size === size && s.concurrency === concurrency);
    const goal = (text, value, target, note = '') => console.log(`- ${text}: ${value.toFixed(2)}x (goal ${target})${note}`);
    // The main thread's copy alone caps any one-copy design; show that cap.
    const cap = (s) => `; the main-thread copy alone allows at most ${s.copyVsFs.toFixed(2)}x`;
    for (const size of [4 * KiB, 64 * KiB]) {
      goal(`${label(size)} ×256 vs fs.promises.readFile`, at(size, 256).vsFs, '>= 3x', cap(at(size, 256)));
    }
    for (const c of CONCURRENCY) goal(`1 MiB ×${c} vs fs.promises.readFile`, at(MiB, c).vsFs, '>= 1.5x', cap(at(MiB, c)));
    for (const size of [16 * MiB, 256 * MiB]) {
      for (const c of CONCURRENCY) {
        goal(`${label(size)} ×${c} vs fs.promises.readFile`, at(size, c).vsFs, '>= 1x', cap(at(size, c)));
        goal(`${label(size)} ×${c} vs native model`, at(size, c).vsModel, '>= 0.83x, within 1.2x');
      }
    }
    goal(`peak RSS of one ${label(largest)} read, over the file size`, memory.read.peakBytes / largest, '<= 2.1x');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
