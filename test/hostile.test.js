'use strict';
// Hostile targets: a path swapped under the reader, pipes that would block an
// open, devices that never end, and a regular file that never ends. Each must
// be refused or read without hanging the thread pool or memory.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { read } = require('./binding');
const { runSwapRace, judge } = require('../stress/swap-race.js');
const { BINDING, FALLBACK, runNode, scratch, skipIf } = require('./fixtures');

const linuxOnly = process.platform === 'win32'
  && 'needs Linux FIFOs, /dev, /proc and POSIX symbolic links';

// Runs a script in a fresh node whose pool has the default four threads, and
// returns its parsed last line of output. The script finds the read in its
// last argument: Deno's -e puts an entry of its own before the arguments. A hang becomes a killed child and a
// failed assertion, never a stuck test run.
function runChild(script, { timeout = 20000 } = {}) {
  const env = { ...process.env, UV_THREADPOOL_SIZE: '4' };
  const { stdout } = runNode(['-e', script, BINDING], { env, timeout });
  return JSON.parse(stdout.trim().split('\n').pop());
}

async function outcome(promise) {
  try {
    return { buffer: await promise };
  } catch (err) {
    return { message: err.message, code: err.code };
  }
}

// Bytes that this process has read through read(2) and friends so far.
function bytesRead() {
  return Number(/^rchar: (\d+)$/m.exec(fs.readFileSync('/proc/self/io', 'latin1'))[1]);
}

test(...skipIf(linuxOnly, 'a path swapped between a file and a link never yields the link target'), async () => {
  const counts = await runSwapRace({ reads: 20000, inFlight: 32, seconds: 30, read });
  assert.deepStrictEqual(judge(counts), [], JSON.stringify([...counts]));
});

test(...skipIf(linuxOnly, 'more FIFOs without a writer than pool threads are refused at once, and the pool stays free'), (t) => {
  const dir = scratch(t);
  const fifos = Array.from({ length: 16 }, (_, i) => path.join(dir, `fifo-${i}`));
  execFileSync('mkfifo', fifos);
  const plain = path.join(dir, 'plain');
  fs.writeFileSync(plain, 'after the pipes\n');
  const result = runChild(`
    const { read } = require(process.argv.at(-1));
    const fifos = ${JSON.stringify(fifos)};
    (async () => {
      const settled = await Promise.allSettled(fifos.map((f) => read(f)));
      const messages = settled.map((s) => s.status === 'rejected' ? s.reason.message : 'resolved');
      const after = await Promise.all([
        require('fs').promises.readFile(${JSON.stringify(plain)}, 'utf8'),
        read(${JSON.stringify(plain)}).then((b) => b.toString()),
      ]);
      console.log(JSON.stringify({ messages, after }));
    })();
  `, { timeout: 10000 });
  assert.deepStrictEqual(result.messages, fifos.map(() => 'VOSKEL_FILE_UNSAFE'));
  assert.deepStrictEqual(result.after, ['after the pipes\n', 'after the pipes\n']);
});

test(...skipIf(linuxOnly || (FALLBACK && 'the JavaScript read opens the FIFO, without waiting, and so releases the writer'),
  'a FIFO with a waiting writer is refused without being opened'), async (t) => {
  const dir = scratch(t);
  const fifo = path.join(dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  // The writer's open blocks until some reader opens the other end.
  const writer = spawn('sh', ['-c', 'echo written > "$1"', 'sh', fifo], { stdio: 'ignore' });
  const exited = new Promise((resolve) => writer.once('exit', resolve));
  t.after(() => writer.kill('SIGKILL'));
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepStrictEqual(await outcome(read(fifo)), { message: 'VOSKEL_FILE_UNSAFE', code: undefined });
  const still = await Promise.race([exited.then(() => 'writer released'),
    new Promise((resolve) => setTimeout(resolve, 300, 'writer waiting'))]);
  assert.strictEqual(still, 'writer waiting');
  // Release the writer ourselves: this read end is what it was waiting for.
  const fd = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  await exited;
  fs.closeSync(fd);
});

test(...skipIf(linuxOnly, 'devices are refused without being read'), async () => {
  const devices = ['/dev/zero', '/dev/urandom', '/dev/null', '/dev/full'];
  const before = bytesRead();
  const results = await Promise.all(
    devices.flatMap((device) => Array.from({ length: 8 }, () => outcome(read(device)))));
  const read_ = bytesRead() - before;
  for (const result of results) {
    assert.deepStrictEqual(result, { message: 'VOSKEL_FILE_UNSAFE', code: undefined });
  }
  // Only the small reads of /proc/self/io itself may appear here; one read of
  // /dev/zero would add up to 512 MiB.
  assert.ok(read_ < 1 << 20, `${read_} bytes read while refusing devices`);
});

test(...skipIf(linuxOnly, 'a regular file that never ends is stopped at the cap with bounded memory'), () => {
  const result = runChild(`
    const fs = require('fs');
    const { read } = require(process.argv.at(-1));
    const rchar = () => Number(/^rchar: (\\d+)$/m.exec(fs.readFileSync('/proc/self/io', 'latin1'))[1]);
    const before = rchar();
    read('/proc/self/pagemap').then(
      (b) => ({ resolved: b.length }),
      (e) => ({ message: e.message, code: e.code }),
    ).then((r) => {
      r.bytesRead = rchar() - before;
      // The peak of this address space alone: getrusage's maxRSS also keeps
      // the parent's peak across the exec where the parent spawns with
      // vfork, as Deno does.
      r.maxRssKiB = Number(/^VmHWM:\\s+(\\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'latin1'))[1]);
      console.log(JSON.stringify(r));
    });
  `, { timeout: 60000 });
  const cap = 512 * 1024 * 1024;
  // pagemap hands out whole 8-byte entries only, so the one-byte probe at the
  // cap fails rather than receiving a byte; either way nothing is delivered.
  assert.ok(['VOSKEL_FILE_TOO_LARGE', 'VOSKEL_FILE_READ_FAILED'].includes(result.message),
    JSON.stringify(result));
  assert.strictEqual(result.code, undefined);
  assert.ok(result.bytesRead >= cap && result.bytesRead < cap + (1 << 20),
    `read ${result.bytesRead} bytes: it must stop right at the cap`);
  assert.ok(result.maxRssKiB < 1.2 * 1024 * 1024, `peak RSS ${result.maxRssKiB} KiB`);
});

test(...skipIf(linuxOnly, 'zero-size /proc files yield their content'), async () => {
  for (const file of ['/proc/version', '/proc/self/cmdline']) {
    assert.deepStrictEqual(await read(file), fs.readFileSync(file), file);
  }
  const status = (await read('/proc/self/status')).toString();
  assert.match(status, new RegExp(`^Name:\\t.*\\n[^]*^Pid:\\t${process.pid}\\n`, 'm'));
  // Longer than one page, so it arrives over several reads.
  const cpuinfo = (await read('/proc/cpuinfo')).toString();
  const processors = (text) => text.match(/^processor\t/gm).length;
  assert.strictEqual(processors(cpuinfo), processors(fs.readFileSync('/proc/cpuinfo', 'utf8')));
});
