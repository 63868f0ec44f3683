'use strict';
// Lifecycle: reads in flight while the worker thread that made them goes
// away, or while the process exits. Each scenario runs in a child process,
// so a crash shows as a signal and a hang as a timeout.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const fixtures = require('./fixtures');

const root = path.resolve(__dirname, '..');

// Slow hosts (node.exe under Wine) need minutes for these.
const runNode = (args) => fixtures.runNode(args, { timeout: 180000 }).stdout;

// The script checks what finished workers read and that its own reads still
// work afterwards; here it must also end cleanly and in time.
test('workers terminated, or exiting, with reads in flight, round after round', () => {
  runNode([path.join(root, 'stress', 'worker-rounds.js'), '12', fixtures.BINDING]);
});

// A descriptor a read holds when its worker is terminated is closed all the
// same: the module closes it on the pool thread, fs's callback calls when
// the worker's loop winds down. Bun does not close those of fs's calls, its
// own fs.open's included, and Deno neither those nor the module's.
test(...fixtures.skipIf((process.platform !== 'linux' && 'counts descriptors in /proc/self/fd') ||
  (process.versions.bun && fixtures.FALLBACK && 'Bun leaves open what fs opened in a terminated worker') ||
  (globalThis.Deno && 'Deno leaves open what the reads of a terminated worker hold, fs.readFile\'s too'),
'workers terminated with reads in flight leave no descriptor open'), (t) => {
  const big = path.join(fixtures.scratch(t), 'big');
  fs.writeFileSync(big, Buffer.alloc(16 * 1024 * 1024, 7));
  const out = runNode(['-e', `const { Worker } = require('worker_threads');
    const fs = require('fs');
    const [binding, big] = process.argv.slice(-2);
    const worker = \`const { read } = require(\${JSON.stringify(binding)});
      for (let i = 0; i < 20; i++) read(\${JSON.stringify(big)}).catch(() => {});
      require('worker_threads').parentPort.postMessage('started');\`;
    const descriptors = () => fs.readdirSync('/proc/self/fd').length;
    const round = (delay) => new Promise((resolve) => {
      const w = new Worker(worker, { eval: true });
      w.on('message', () => setTimeout(() => w.terminate(), delay));
      w.on('exit', resolve);
    });
    (async () => {
      // The first worker brings descriptors of the runtime's own that stay.
      await round(1000);
      const before = descriptors();
      for (let i = 0; i < 40; i++) await round(i % 8);
      console.log(before, descriptors());
    })();`, fixtures.BINDING, big]);
  const [before, after] = out.trim().split(' ').map(Number);
  assert.strictEqual(after, before, `${after - before} descriptors left open`);
});

test('the process exits with reads in flight', async (t) => {
  const dir = fixtures.scratch(t);
  const big = path.join(dir, 'big');
  fs.writeFileSync(big, Buffer.alloc(64 * 1024 * 1024, 7));
  // One read in 20 is of the big file, which keeps pool threads busy.
  const others = [path.join(dir, 'missing'), dir, __filename];
  const files = [big, ...Array.from({ length: 19 }, (_, i) => others[i % others.length])];
  // Queues 200 reads of the files; `read` and `files` must be in scope. The
  // arguments are counted from the end: Deno's -e puts an entry of its own
  // before them.
  const queue = `const pending = [];
    for (let i = 0; i < 200; i++) pending.push(read(files[i % files.length]).catch(() => {}));`;
  const inProcess = (tail) => runNode(['-e', `const { read } = require(process.argv.at(-2));
    const files = JSON.parse(process.argv.at(-1));
    ${queue}
    ${tail}`, fixtures.BINDING, JSON.stringify(files)]);

  await t.test('process.exit right after queuing', () => {
    assert.strictEqual(inProcess('process.exit(0);'), '');
  });
  await t.test('process.exit when the first read settles', () => {
    inProcess('Promise.race(pending).then(() => process.exit(0));');
  });
  await t.test('the script simply ends: the pending reads finish first', () => {
    const out = inProcess(`let settled = 0;
      for (const p of pending) p.then(() => settled++);
      process.on('exit', () => console.log(settled));`);
    assert.strictEqual(out.trim(), '200');
  });
  await t.test('process.exit while a worker has reads in flight', () => {
    const worker = `const { parentPort, workerData } = require('worker_threads');
      const { read } = require(workerData.root);
      const { files } = workerData;
      ${queue}
      parentPort.postMessage('started');`;
    runNode(['-e', `const { Worker } = require('worker_threads');
      const worker = new Worker(${JSON.stringify(worker)}, { eval: true,
        workerData: { root: process.argv.at(-2), files: JSON.parse(process.argv.at(-1)) } });
      worker.on('message', () => process.exit(0));`, fixtures.BINDING, JSON.stringify(files)]);
  });
});
