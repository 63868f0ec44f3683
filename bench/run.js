#!/usr/bin/env node
'use strict';
// npm run bench: read() beside fs.promises.readFile, the guard a careful
// caller writes by hand for an untrusted path (open with O_NOFOLLOW and
// O_NONBLOCK, the handle's stat, its readFile), fs.readFile and
// fs.readFileSync, and the JavaScript read() of fallback.js where the package
// has one, in every runtime line the module is for (the Node.js that
// runs this, and the Node.js, Bun and Deno versions of targets.js), each
// line in a process of its own, one after the other, on the same files and
// with the same UV_THREADPOOL_SIZE; and beside the floor of its design,
// from bench/native/floor.cpp: an asynchronous work that does nothing, and
// one that only copies n bytes into a Buffer at completion. In each line it
// also counts the threads the reads start (bench/pool.js), since runtimes
// differ in which pool they run them on.
//
// One figure of one run is a digit of a shared machine, which the next run
// may not repeat. So the whole bench is run --runs times, every line in each
// run, the runs one after the other (so that the machine's drift falls on
// every line alike), and the report gives each figure as its range over the
// runs: min-max, one value where every run gave the same digits.
//
// The options are in USAGE below (node bench/run.js --help).
//
// Runtimes are fetched and the files made before anything is timed. Figures
// are of files in the page cache. The script prints figures and ratios; it
// judges nothing, and exits 1 only when something failed to run (2 when
// the command line is wrong).
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { fetchRuntime, root } = require('../scripts/runtimes/fetch');
const { RUNTIMES } = require('../targets');

const KiB = 1024;
const MiB = 1024 * KiB;
// Calls in flight per size, in bursts and closed loops alike: many small
// calls, where the cost per call shows, down to as many large ones as the
// pool has threads, where the content's bytes do and the JavaScript thread's
// copy sets the pace. Larger files get longer slices, so that a slice holds
// enough calls; at 200 MiB, where a burst takes about a second, fewer rounds
// and no warm-up slice (the files were read once already) keep the run short.
//
// Each size that is exactly a power of two has a neighbour that is not:
// read()'s buffer starts at 64 KiB and doubles, so a file that fills it
// exactly has it grown once more to find that nothing follows, the worst
// case of the design, while most files leave room to spare and are read to
// their end in the buffer they have; 24 MB is grown past 16 MiB as the
// exact fit is, but for content. 200 MiB is no exact fit either: with a
// run's time in mind, it stands for the largest files alone. The keys name the sizes as the report
// does: kb and mb are powers of ten, kib and mib powers of two.
const SIZES = [
  { key: '3kb', size: 3000, inFlight: 256, slices: 1 },
  { key: '4kib', size: 4 * KiB, inFlight: 256, slices: 1 },
  { key: '50kb', size: 50000, inFlight: 64, slices: 1 },
  { key: '64kib', size: 64 * KiB, inFlight: 64, slices: 1 },
  { key: '700kb', size: 700000, inFlight: 16, slices: 1.5 },
  { key: '1mib', size: MiB, inFlight: 16, slices: 1.5 },
  { key: '15mb', size: 15000000, inFlight: 4, slices: 2 },
  { key: '16mib', size: 16 * MiB, inFlight: 4, slices: 2 },
  { key: '24mb', size: 24000000, inFlight: 4, slices: 2 },
  { key: '200mib', size: 200 * MiB, inFlight: 4, slices: 1, rounds: 3, warm: false },
];
const MODES = ['burst', 'loop'];
// --memory: COUNT reads of a file of SIZE bytes started at once, 3 GB of
// content in all, which the machine must have to spare: a few runtimes hold
// more than all of it at the peak.
const MEMORY = { count: 1000, size: 3000000 };
// Every line runs with UV_THREADPOOL_SIZE set to libuv's default size, so
// that no inherited setting makes one line differ. Which pool each runtime
// then runs the reads on is measured, not assumed (bench/pool.js): POOL_PROBE
// reads of a file of that size at once, in a fresh process per contender,
// with the variable set and unset.
const POOL = 4;
const POOL_PROBE = { count: 64, size: 4 * MiB };
// The JavaScript read() for platforms without a module, where the package
// has one: a third contender beside read() and fs.promises.readFile.
const FALLBACK = path.join(root, 'fallback.js');
const LINE_TIMEOUT_MS = 10 * 60 * 1000;

const buildDir = path.join(root, 'build', process.platform, 'bench');
const FLOOR = path.join(buildDir, 'voskel_bench_floor.node');
const LIMIT = path.join(buildDir, 'voskel_bench_limit');
const MODEL = path.join(buildDir, 'voskel_bench_model');
const PEAK = path.join(buildDir, 'voskel_bench_peak');

const CONTENDER_KEYS = ['readfile', 'guard', 'callback', 'sync', 'empty', 'copy', 'fallback', 'compare'];
const USAGE = `usage: node bench/run.js [options]   (npm run bench -- [options])

  --lines LIST    names or parts of names of the lines: node<major> (the
                  Node.js that runs this, and each of targets.js), bun, deno
                  (default: all)
  --sizes LIST    ${SIZES.map((s) => s.key).join(',')}, or none (default: all)
  --modes LIST    burst,loop (default: both)
  --quick         1 run of 2 rounds of 40 ms (1 at 200 MiB): a look,
                  not figures to publish
  --runs N        how many times to run everything (default 3, or
                  VOSKEL_BENCH_RUNS; 1 with --quick)
  --rounds N      rounds per case within a run (default 5, or VOSKEL_BENCH_ROUNDS)
  --slice MS      ms per contender and round (default 100, or VOSKEL_BENCH_SLICE_MS)
  --contenders LIST  the contenders beside read(): ${CONTENDER_KEYS.join(',')}
                  (default: all; fallback where the package has fallback.js,
                  compare with --compare)
  --module FILE   another build of the module to load in place of the package's
  --compare FILE  another build of the module, timed as one more contender in
                  the same rounds: an A/B of two builds that the machine's
                  drift cannot tilt
  --native        also the two native reference programs, once (not per run),
                  in no runtime
  --memory        also many reads at once in each line, each in a fresh
                  process: left to settle, and cut short by process.exit()
                  with every read pending; read() alone, read() behind the
                  README's bound on the reads in flight, fs.promises.readFile
  --out FILE      also writes the report (Markdown) to FILE
  --results       also writes the report to bench/RESULTS.md, in place of the
                  last one, under a header that names the command and the runs
  --help          prints this and exits
`;

// A mistake on the command line: one line and the usage, exit 2.
function usageError(message) {
  const err = new Error(message);
  err.usage = true;
  return err;
}

function parseArgs(argv) {
  const options = { lines: null, sizes: null, modes: MODES, contenders: null, quick: false, runs: null, rounds: null, slice: null,
    module: null, compare: null, native: false, memory: false, out: null, results: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw usageError(`${arg} needs a value`);
      return argv[++i];
    };
    const list = () => value().toLowerCase().split(',').map((s) => s.trim()).filter(Boolean);
    if (arg === '--help' || arg === '-h') options.help = true;
    else if (arg === '--lines') options.lines = list();
    else if (arg === '--sizes') options.sizes = list();
    else if (arg === '--modes') options.modes = list();
    else if (arg === '--contenders') options.contenders = list();
    else if (arg === '--quick') options.quick = true;
    else if (arg === '--runs') options.runs = Number(value());
    else if (arg === '--rounds') options.rounds = Number(value());
    else if (arg === '--slice') options.slice = Number(value());
    else if (arg === '--module') options.module = path.resolve(value());
    else if (arg === '--compare') options.compare = path.resolve(value());
    else if (arg === '--native') options.native = true;
    else if (arg === '--memory') options.memory = true;
    else if (arg === '--out') options.out = path.resolve(value());
    else if (arg === '--results') options.results = true;
    else throw usageError(`unknown argument ${arg}`);
  }
  for (const key of ['runs', 'rounds', 'slice']) {
    if (options[key] !== null && !(Number.isInteger(options[key]) && options[key] > 0)) {
      throw usageError(`--${key} needs a whole number above 0`);
    }
  }
  for (const key of options.contenders || []) {
    if (!CONTENDER_KEYS.includes(key)) throw usageError(`no contender ${key}; contenders: ${CONTENDER_KEYS}`);
  }
  // The summaries set read() against these.
  if (options.contenders && !['readfile', 'guard'].every((k) => options.contenders.includes(k))) {
    throw usageError('--contenders needs readfile and guard');
  }
  for (const mode of options.modes) if (!MODES.includes(mode)) throw usageError(`no mode ${mode}; modes: ${MODES}`);
  if (options.sizes && options.sizes.join() === 'none') options.sizes = [];
  for (const key of options.sizes || []) {
    if (!SIZES.some((s) => s.key === key)) throw usageError(`no size ${key}; sizes: ${SIZES.map((s) => s.key)}`);
  }
  return options;
}

function lines() {
  const list = [{ id: `node${process.versions.node.split('.')[0]}`, name: `Node ${process.versions.node}`,
    file: () => process.execPath, args: ['--expose-gc'] }];
  for (const version of RUNTIMES.node) {
    list.push({ id: `node${version.split('.')[0]}`, name: `Node ${version}`, args: ['--expose-gc'],
      file: () => fetchRuntime('node', version) });
  }
  list.push({ id: 'bun', name: `Bun ${RUNTIMES.bun}`, args: [],
    file: () => fetchRuntime('bun', RUNTIMES.bun) });
  // Deno loads the module only with --allow-ffi, and the files of bench/ are
  // CommonJS to it by the package's "type".
  list.push({ id: 'deno', name: `Deno ${RUNTIMES.deno}`, args: ['run', '-A', '--v8-flags=--expose-gc'],
    env: { DENO_NO_UPDATE_CHECK: '1', NO_COLOR: '1' },
    file: () => fetchRuntime('deno', RUNTIMES.deno) });
  return list;
}

// Every line runs with the same UV_THREADPOOL_SIZE (see POOL); `pool`
// null runs it with none.
function lineEnv(line, pool = POOL) {
  const env = { ...process.env, ...line.env };
  delete env.UV_THREADPOOL_SIZE;
  if (pool !== null) env.UV_THREADPOOL_SIZE = String(pool);
  return env;
}

// Sizes as their makers write them: powers of two in KiB and MiB, others in
// KB and MB.
function label(size) {
  if (size % MiB === 0) return `${size / MiB} MiB`;
  if (size % KiB === 0) return `${size / KiB} KiB`;
  if (size >= 1000000) return `${size / 1000000} MB`;
  return `${size / 1000} KB`;
}

function makeFiles(dir, sizes) {
  // Random bytes, so that nothing on the way can take a shortcut on zeros;
  // one random MiB repeated is as good for that and quick to make.
  const block = crypto.randomBytes(MiB);
  for (const s of sizes) {
    s.file = path.join(dir, `file-${s.key}`);
    const fd = fs.openSync(s.file, 'w');
    for (let written = 0; written < s.size;) {
      const n = Math.min(block.length, s.size - written);
      fs.writeSync(fd, block, 0, n);
      written += n;
    }
    fs.closeSync(fd);
  }
}

function runLine(line, file, plan) {
  const result = spawnSync(file, [...line.args, path.join(__dirname, 'line.js'), JSON.stringify(plan)], {
    encoding: 'utf8', timeout: LINE_TIMEOUT_MS, maxBuffer: 64 * MiB,
    stdio: ['ignore', 'pipe', 'inherit'], env: lineEnv(line),
  });
  if (result.status !== 0) {
    throw new Error(`${line.name}: line.js ended with ${result.status ?? result.signal ?? result.error}`);
  }
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// bench/memory.js in a fresh process of the line, under PEAK: its figures,
// and PEAK's (its peak resident set and how long it took to end after its
// last line, which memory.js writes just before process.exit()).
function runMemory(line, file, target, which, count, end, module) {
  const args = [file, ...line.args, path.join(__dirname, 'memory.js'), which, target, String(count), end];
  if (module) args.push(module);
  const result = spawnSync(PEAK, args, { encoding: 'utf8', timeout: LINE_TIMEOUT_MS, env: lineEnv(line) });
  const output = (result.stdout || '').trim().split('\n');
  const peak = result.status === 0 ? JSON.parse(output.pop()) : null;
  if (!peak || peak.exitCode !== 0) {
    throw new Error(`${line.name}: memory.js ${which} ${count} ${end} failed: ${result.stderr || result.error}`);
  }
  const figures = JSON.parse(output.filter(Boolean).pop());
  return { ...figures, maxRssBytes: peak.maxRssKiB * 1024, endMs: peak.endUs / 1000 };
}

// bench/pool.js in a fresh process of the line: the threads that `which`
// started, by name, at their most.
function runPool(line, file, target, which, pool, module) {
  const args = [...line.args, path.join(__dirname, 'pool.js'), which, target, String(POOL_PROBE.count)];
  if (module) args.push(module);
  const result = spawnSync(file, args, { encoding: 'utf8', timeout: LINE_TIMEOUT_MS, env: lineEnv(line, pool) });
  if (result.status !== 0) throw new Error(`${line.name}: pool.js ${which} failed: ${result.stderr || result.error}`);
  return JSON.parse(result.stdout.trim().split('\n').pop()).most;
}

function runNative(program, file, lanes, ms) {
  const threads = String(Math.min(lanes, POOL));
  const result = spawnSync(program, [file, threads, String(lanes), String(ms)], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${path.basename(program)} failed: ${result.stderr || result.error}`);
  return JSON.parse(result.stdout);
}

function fixed(value) {
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(1);
  return value.toFixed(2);
}

// A figure's range over the runs, each end written by `digits`, then `unit`:
// "0.86-1.30x", or "1.02x" where every run gave the same digits. A figure
// that a run could not measure (no schedstat) is "-".
function span(values, digits, unit = '') {
  if (values.some((v) => v === null || v === undefined || Number.isNaN(v))) return '-';
  const low = digits(Math.min(...values));
  const high = digits(Math.max(...values));
  return `${low === high ? low : `${low}-${high}`}${unit}`;
}
const two = (value) => value.toFixed(2);
const ratioSpan = (values) => span(values, two, 'x');
const msDigits = (value) => (value >= 10 ? value.toFixed(0) : value.toFixed(1));
const msSpan = (values) => span(values, msDigits, ' ms');
const mibSpan = (values) => span(values.map((b) => Math.max(0, b / MiB)), (v) => v.toFixed(0), ' MiB');

function machine() {
  const cpu = os.cpus()[0];
  return `${os.cpus().length} cores (${cpu ? cpu.model.trim() : 'unknown CPU'}), ` +
    `${(os.totalmem() / 1024 ** 3).toFixed(0)} GiB, Linux ${os.release()}`;
}

const PEERS = ['fs.promises.readFile', 'hand-written guard', 'fs.readFile', 'fs.readFileSync', 'fallback.js'];
const caseName = (r) => `${label(r.size)} ${r.mode === 'burst' ? 'bursts' : 'loop'} x${r.inFlight}`;

// `passes` holds one entry per run, each with the same lines and cases in
// the same order: { lineResults: [{ line, results }], memory: [...], many: [...] }.
function report(out, passes, native, settings) {
  const [first] = passes;
  out(`Machine: ${machine()}. ${passes.length} ${passes.length === 1 ? 'run' : 'runs'} of everything below, ` +
    'one after the other, every line in each; each figure is its range over the runs (min-max; one value ' +
    `where every run gave the same digits). Load average ${settings.load}; a run took ` +
    `${span(passes.map((p) => p.seconds), (v) => v.toFixed(0), ' s')}.`);
  // The timed cases' paragraph names the machine; without them, a line does.
  if (first.lineResults.length > 0) speedReport(out, passes, settings);
  if (first.memory.length > 0) {
    out('');
    out(`### One read of ${label(first.memory[0].size)} in a fresh process`);
    out('');
    out('| line | contender | peak RSS above baseline | x file size | longest event-loop stall |');
    out('|---|---|---|---|---|');
    first.memory.forEach((m, j) => {
      const runs = passes.map((p) => p.memory[j]);
      out(`| ${m.line} | ${m.which} | ${mibSpan(runs.map((r) => r.peakBytes))} | ` +
        `${ratioSpan(runs.map((r) => r.peakBytes / r.size))} | ` +
        `${span(runs.map((r) => r.stallUs / 1000), (v) => v.toFixed(1), ' ms')} |`);
    });
  }
  if (first.many.length > 0) manyReport(out, passes, settings);
  if (first.pool.length > 0) poolReport(out, passes, settings);
  if (native.length > 0) {
    out('');
    out('### Native reference programs (no runtime; closed loops, pool-sized threads; once, not per run)');
    out('');
    out('| size x in flight | limit calls/s | model calls/s |');
    out('|---|---|---|');
    for (const n of native) out(`| ${label(n.size)} x${n.inFlight} | ${fixed(n.limit)} | ${fixed(n.model)} |`);
  }
}

// A count of threads by name over the runs: "libuv-worker 4", "tokio-rt-worker
// 12-29", most first; a name a run did not see counts 0 in it.
function threadCell(runs) {
  const names = [...new Set(runs.flatMap((r) => Object.keys(r)))];
  const most = (name) => Math.max(...runs.map((r) => r[name] || 0));
  names.sort((a, b) => most(b) - most(a) || a.localeCompare(b));
  return names.map((name) => `${name} ${span(runs.map((r) => r[name] || 0), (v) => String(v))}`).join(', ') || 'none';
}

function poolReport(out, passes, settings) {
  const { pool } = passes[0];
  const names = Object.keys(pool[0].threads);
  out('');
  out('### Threads the reads ran on');
  out('');
  out(`${POOL_PROBE.count} reads of ${label(POOL_PROBE.size)} started at once, in a fresh process per cell, ` +
    'with UV_THREADPOOL_SIZE set as in every timed line and unset: the threads the process had beyond ' +
    'those it had before the first call, at their most, by name (/proc/self/task/*/comm, a number that ' +
    'ends a name dropped), their range over the runs. Threads that are not a pool (a runtime\'s helpers ' +
    `started on first use) show too. This machine has ${os.cpus().length} cores.` +
    (settings.fallback ? '' : ' No fallback.js in this package: not measured.'));
  out('');
  out(`| line | UV_THREADPOOL_SIZE | ${names.map((n) => (n === 'fallback' ? 'fallback.js' : n)).join(' | ')} |`);
  out(`|---|---|${names.map(() => '---').join('|')}|`);
  pool.forEach((p, j) => {
    const runs = passes.map((x) => x.pool[j].threads);
    out(`| ${p.line} | ${p.pool === null ? 'unset' : p.pool} | ` +
      `${names.map((n) => threadCell(runs.map((r) => r[n]))).join(' | ')} |`);
  });
}

function manyReport(out, passes, settings) {
  const { many } = passes[0];
  out('');
  out(`### ${MEMORY.count.toLocaleString('en')} reads of ${label(MEMORY.size)} started at once, each in a fresh process`);
  out('');
  out(`UV_THREADPOOL_SIZE=${POOL} (the threads each runtime runs the reads on are under "Threads the reads ran on"). ` +
    '"settled": every read left to finish, each content dropped as it comes; its time is from the first call to the last settlement, its peak the resident set\'s ' +
    'high-water mark above the baseline, taken inside the process. "process.exit()": called at once ' +
    'after the calls, with every read pending; its time is from the last output to the end of the ' +
    'process, its peak the kernel\'s ru_maxrss of the process (bench/native/peak.cpp) above the ' +
    `same baseline. "read, ${many[0].bound} at a time" is read() behind the README's boundedRead(). ` +
    'Ratios are to fs.promises.readFile in the same line and run (> 1: more time or memory than it), ' +
    'their range over the runs beside the range of the figure.');
  out('');
  out('| line | contender | settled: time | settled: peak | process.exit(): time to end | process.exit(): peak |');
  out('|---|---|---|---|---|---|');
  many.forEach((m, j) => {
    const runs = passes.map((p) => {
      const mine = p.many[j];
      const fsCase = p.many.find((x) => x.line === m.line && x.which === 'fs.promises.readFile');
      const exitPeak = (x) => Math.max(0, x.exit.maxRssBytes - x.exit.baselineBytes);
      return {
        mine: [mine.settle.ms, mine.settle.peakBytes, mine.exit.endMs, exitPeak(mine)],
        fs: [fsCase.settle.ms, fsCase.settle.peakBytes, fsCase.exit.endMs, exitPeak(fsCase)],
      };
    });
    const isFs = m.which === 'fs.promises.readFile';
    // No ratio to a peak of fs.promises.readFile's below 1 MiB, which is
    // noise: it would be a ratio of noise.
    const least = [0, MiB, 0, MiB];
    const cell = (k, figure) => {
      const text = figure(runs.map((r) => r.mine[k]));
      if (isFs || runs.some((r) => !(r.fs[k] > least[k]))) return text;
      return `${text} (${ratioSpan(runs.map((r) => r.mine[k] / r.fs[k]))})`;
    };
    out(`| ${m.line} | ${m.label} | ${cell(0, msSpan)} | ${cell(1, mibSpan)} | ${cell(2, msSpan)} | ` +
      `${cell(3, mibSpan)} |`);
  });
}

// The timed sizes that fill read()'s buffer exactly, by name.
function exactFits(passes) {
  const sizes = [...new Set(passes[0].lineResults[0].results.map((r) => r.size))];
  const fits = sizes.filter((n) => n >= 64 * KiB && (n & (n - 1)) === 0).map(label);
  return fits.length > 0 ? fits.join(', ') : 'none';
}

function speedReport(out, passes, settings) {
  out('');
  out(`UV_THREADPOOL_SIZE=${POOL} in every line; the threads each runtime ran the reads on, as counted, ` +
    'are under "Threads the reads ran on". In each run, ' +
    `${settings.rounds} interleaved rounds of ${settings.slice} ms per contender and case ` +
    '(1.5x as long at 700 KB and 1 MiB, 2x from 15 MB to 24 MB; at most 3 rounds and no warm-up at ' +
    '200 MiB), median of the rounds; every slice at least one burst; files in the page cache. ' +
    `Exact fits, sizes that are a power of two from 64 KiB up: ${exactFits(passes)}.` +
    (settings.fallback ? ' "fallback.js" is the package\'s JavaScript read().'
      : ' The package has no fallback.js: the JavaScript read() was not measured.'));
  out('');
  out('Ratios of calls per second: > 1 means read() is faster than the peer. ' +
    '"read / copy floor" is the time of a read() over the time of the floor that only copies its bytes ' +
    'into a Buffer (1.00 = at the floor); "main µs" is the JavaScript thread\'s processor time per call.');
  const lineResults = passes[0].lineResults;
  // The contenders of case k of line i, one entry per run.
  const runsOf = (i, k) => passes.map((p) => p.lineResults[i].results[k].contenders);
  // A contender left out by --contenders is "-" in every figure of it.
  const mainOf = (x) => (x ? x.mainUsPerCall : undefined);
  lineResults.forEach(({ line, results }, i) => {
    out('');
    out(`### ${line.name}`);
    out('');
    const peers = PEERS.filter((p) => results[0].contenders[p]);
    out(`| case | read calls/s | µs per call | main µs | ${peers.map((p) => `vs ${p}`).join(' | ')} | ` +
      'read / copy floor | read / empty floor | copy floor main µs | main: read / copy floor |');
    out(`|---|---|---|---|${peers.map(() => '---').join('|')}|---|---|---|---|`);
    results.forEach((r, k) => {
      const runs = runsOf(i, k);
      const of = (fn, figure) => figure(runs.map(fn));
      const mine = (c) => c.read.callsPerSecond;
      out(`| ${caseName(r)} | ${of(mine, (v) => span(v, fixed))} | ${of((c) => 1e6 / mine(c), (v) => span(v, fixed))} | ` +
        `${of((c) => mainOf(c.read), (v) => span(v, fixed))} | ` +
        `${peers.map((p) => of((c) => mine(c) / c[p].callsPerSecond, ratioSpan)).join(' | ')} | ` +
        `${of((c) => c['floor: copy']?.callsPerSecond / mine(c), ratioSpan)} | ` +
        `${of((c) => c['floor: empty work']?.callsPerSecond / mine(c), ratioSpan)} | ` +
        `${of((c) => mainOf(c['floor: copy']), (v) => span(v, fixed))} | ` +
        `${of((c) => (mainOf(c.read) === null ? null : mainOf(c.read) / mainOf(c['floor: copy'])), ratioSpan)} |`);
    });
    if (results[0].contenders['read (--compare)']) {
      out('');
      out('| case | read calls/s | --compare calls/s | read / --compare | read main µs | --compare main µs |');
      out('|---|---|---|---|---|---|');
      results.forEach((r, k) => {
        const runs = runsOf(i, k);
        const a = (fn) => span(runs.map((c) => fn(c.read)), fixed);
        const b = (fn) => span(runs.map((c) => fn(c['read (--compare)'])), fixed);
        const calls = (x) => x.callsPerSecond;
        out(`| ${caseName(r)} | ${a(calls)} | ${b(calls)} | ` +
          `${ratioSpan(runs.map((c) => c.read.callsPerSecond / c['read (--compare)'].callsPerSecond))} | ` +
          `${a(mainOf)} | ${b(mainOf)} |`);
      });
    }
    out('');
    out('<details><summary>Every contender (calls/s, main µs per call)</summary>');
    out('');
    const names = Object.keys(results[0].contenders);
    out(`| case | ${names.join(' | ')} |`);
    out(`|---|${names.map(() => '---').join('|')}|`);
    results.forEach((r, k) => {
      const runs = runsOf(i, k);
      out(`| ${caseName(r)} | ${names.map((n) => `${span(runs.map((c) => c[n].callsPerSecond), fixed)} ` +
        `(${span(runs.map((c) => mainOf(c[n])), fixed)})`).join(' | ')} |`);
    });
    out('');
    out('</details>');
  });

  // One table over the lines: each cell holds, for each pair [a, b], the
  // range of a's calls per second over b's, the pairs apart by " / ".
  const summary = (title, pairs) => {
    out('');
    out(`### Summary: ${title}`);
    out('');
    out(`| case | ${lineResults.map(({ line }) => line.name).join(' | ')} |`);
    out(`|---|${lineResults.map(() => '---').join('|')}|`);
    lineResults[0].results.forEach((r, k) => {
      const cells = lineResults.map((_, i) => pairs.map(([a, b]) =>
        ratioSpan(runsOf(i, k).map((c) => c[a].callsPerSecond / c[b].callsPerSecond))).join(' / '));
      out(`| ${caseName(r)} | ${cells.join(' | ')} |`);
    });
  };
  summary('read() against fs.promises.readFile / against the hand-written guard',
    [['read', 'fs.promises.readFile'], ['read', 'hand-written guard']]);
  if (!lineResults[0].results[0].contenders['fallback.js']) return;
  summary('fallback.js against fs.promises.readFile / read() against fallback.js',
    [['fallback.js', 'fs.promises.readFile'], ['read', 'fallback.js']]);
}

// RESULTS.md is this script's output and nothing else, so that every figure
// in it is one that a command printed; its header names that command and
// how many runs each range spans. test/repo/readme-figures.test.js checks the README's
// figures against its tables.
const RESULTS = path.join(__dirname, 'RESULTS.md');
function writeResults(report, argv, runs) {
  const command = ['npm run bench --', ...argv].join(' ');
  fs.writeFileSync(RESULTS, `# Benchmark: ${runs} ${runs === 1 ? 'run' : 'runs'}\n\n` +
    `The output of \`${command}\` (${runs} ${runs === 1 ? 'run' : 'runs'}) on ` +
    `${new Date().toISOString().slice(0, 10)}, written here by that ` +
    'command and by nothing else: run it again to replace it. What is compared and how is said at the ' +
    'head of `bench/run.js`, `bench/line.js` and `bench/memory.js`; how to set up a clone for it is in ' +
    'CONTRIBUTING.md, in the repository. The machine was shared with other developers\' builds and tests ' +
    '(the load average is in the text), so each figure is a range over the runs, and the next runs may widen it.\n\n' +
    `${report}\n`);
}

// The memory cases of --memory, each contender in a fresh process per end.
const MANY = [
  { which: 'read', label: 'read' },
  { which: 'read-bounded', label: null },
  { which: 'fs.promises.readFile', label: 'fs.promises.readFile' },
];

// The contenders whose threads bench/pool.js counts.
const poolContenders = (plan) => ['read', 'fs.promises.readFile', ...(plan.fallback ? ['fallback'] : [])];

// One run of everything: every chosen line, one after the other.
function runPass(chosen, files, { sizes, plan, many, probe, options }, tag) {
  const pass = { lineResults: [], memory: [], many: [], pool: [] };
  const largest = sizes.reduce((a, b) => (b.size > (a ? a.size : 0) ? b : a), null);
  for (let i = 0; i < chosen.length; i++) {
    const started = Date.now();
    process.stderr.write(`${tag}${chosen[i].name} `);
    if (sizes.length > 0) pass.lineResults.push({ line: chosen[i], results: runLine(chosen[i], files[i], plan).results });
    if (largest && largest.size >= 16 * MiB) {
      for (const which of ['read', 'fs.promises.readFile']) {
        pass.memory.push({ line: chosen[i].name, which, size: largest.size,
          ...runMemory(chosen[i], files[i], largest.file, which, 1, 'settle', options.module) });
      }
    }
    if (options.memory) {
      for (const { which, label: name } of MANY) {
        const run = (end) => runMemory(chosen[i], files[i], many.file, which, MEMORY.count, end, options.module);
        const settle = run('settle');
        pass.many.push({ line: chosen[i].name, which, bound: settle.bound,
          label: name || `read, ${settle.bound} at a time`, settle, exit: run('exit') });
        process.stderr.write('.');
      }
    }
    for (const pool of [POOL, null]) {
      const threads = {};
      for (const which of poolContenders(plan)) {
        threads[which] = runPool(chosen[i], files[i], probe.file, which, pool, options.module);
      }
      pass.pool.push({ line: chosen[i].name, pool, threads });
    }
    process.stderr.write(` ${((Date.now() - started) / 1000).toFixed(0)} s\n`);
  }
  return pass;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.help) {
    process.stdout.write(USAGE);
    return;
  }
  const runs = options.runs || Number(process.env.VOSKEL_BENCH_RUNS) || (options.quick ? 1 : 3);
  const rounds = options.rounds || Number(process.env.VOSKEL_BENCH_ROUNDS) || (options.quick ? 2 : 5);
  const slice = options.slice || Number(process.env.VOSKEL_BENCH_SLICE_MS) || (options.quick ? 40 : 100);
  const sizes = SIZES.filter((s) => !options.sizes || options.sizes.includes(s.key)).map((s) => ({ ...s }));
  const chosen = lines().filter((l) => !options.lines || options.lines.some((f) => l.id.includes(f)));
  if (chosen.length === 0) throw new Error(`no line matches ${options.lines}`);
  for (const file of [FLOOR, PEAK, ...(options.native ? [LIMIT, MODEL] : [])]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: run npm run build`);
  }
  // Everything a line needs is at hand before the first is timed.
  const files = chosen.map((line) => line.file());
  // Some runtimes hold more than the whole content of --memory's reads at
  // once; the machine must have that to spare beside everything else.
  const needed = 2.5 * MEMORY.count * MEMORY.size;
  if (options.memory && os.freemem() < needed) {
    throw new Error(`--memory needs ${(needed / 1024 ** 3).toFixed(1)} GiB free; ` +
      `${(os.freemem() / 1024 ** 3).toFixed(1)} GiB are`);
  }

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-bench-'));
  try {
    const many = { key: 'many', size: MEMORY.size };
    const probe = { key: 'pool', size: POOL_PROBE.size };
    makeFiles(dir, [...sizes, probe, ...(options.memory ? [many] : [])]);
    const plan = {
      floor: FLOOR, module: options.module, compare: options.compare, modes: options.modes,
      fallback: fs.existsSync(FALLBACK) ? FALLBACK : null, contenders: options.contenders,
      warmMs: Math.max(20, slice / 3),
      cases: sizes.map((s) => ({ size: s.size, file: s.file, inFlight: s.inFlight, sliceMs: slice * s.slices,
        warm: s.warm !== false,
        // A quick look takes one round of the largest file.
        rounds: s.rounds ? Math.min(s.rounds, options.quick ? 1 : rounds) : rounds })),
    };
    // Other work on the machine shows in the figures; the report says how
    // much there was, before and after.
    let load = `${os.loadavg()[0].toFixed(1)} before`;
    const passes = [];
    for (let run = 0; run < runs; run++) {
      const started = Date.now();
      const pass = runPass(chosen, files, { sizes, plan, many, probe, options }, runs > 1 ? `run ${run + 1}/${runs}: ` : '');
      passes.push({ ...pass, seconds: (Date.now() - started) / 1000 });
    }
    const native = [];
    if (options.native) {
      const rate = (program, s) => {
        const figures = runNative(program, s.file, s.inFlight, slice * rounds);
        return figures.calls / figures.seconds;
      };
      for (const s of sizes) native.push({ size: s.size, inFlight: s.inFlight, limit: rate(LIMIT, s), model: rate(MODEL, s) });
    }
    load += `, ${os.loadavg()[0].toFixed(1)} after`;
    const text = [];
    const out = (s) => {
      console.log(s);
      text.push(s);
    };
    report(out, passes, native, { rounds, slice, load, fallback: plan.fallback });
    if (options.out) fs.writeFileSync(options.out, `${text.join('\n')}\n`);
    if (options.results) writeResults(text.join('\n'), process.argv.slice(2), runs);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  if (err && err.usage) {
    process.stderr.write(`bench/run.js: ${err.message}\n\n${USAGE}`);
    process.exitCode = 2;
    return;
  }
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
