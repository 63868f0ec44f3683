'use strict';
// The system calls of one small read on Linux, as strace shows them on the
// pool thread that makes them: what the guarded open promises, seen from
// the kernel's side, and that the layer asks each question once.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { targetFor } = require('../targets');
const { FALLBACK, scratch, skipIf } = require('./fixtures');

const root = path.resolve(__dirname, '..');

function skipReason() {
  if (FALLBACK) return 'the JavaScript read makes the runtime\'s calls, not the native layer\'s';
  if (process.platform !== 'linux') return 'Linux system calls';
  if (typeof Bun !== 'undefined' || typeof Deno !== 'undefined') return 'starts a Node.js child with -e';
  if (/libasan/.test(process.env.LD_PRELOAD || '')) return 'the AddressSanitizer runtime makes calls of its own';
  if (spawnSync('strace', ['-V']).status !== 0) return 'strace not installed';
  const machine = spawnSync('uname', ['-m'], { encoding: 'utf8' }).stdout.trim();
  // uname spells the machine as the table's cpu does.
  const target = targetFor('linux', process.arch, 'glibc');
  if (!target || target.cpu !== machine) {
    return 'under an emulator strace sees the emulator\'s calls';
  }
  return false;
}
const skip = skipReason();

// One line of strace output: the call's name, its arguments as printed, and
// what it returned.
function parse(line) {
  const m = /^(\w+)\((.*)\)\s+= (0x[0-9a-f]+|-?\d+)/.exec(line);
  assert.ok(m, `not a finished call: ${line}`);
  return { name: m[1], args: m[2], result: m[3] };
}

// The calls that take bytes from a file.
const READS = new Set(['read', 'pread64', 'readv', 'preadv', 'preadv2']);
// The calls that tell an open descriptor's type and identity.
const STATS = new Set(['statx', 'fstat', 'newfstatat', 'fstatat64']);
const MAX_CALLS = 9;

test(...skipIf(skip, 'a 4 KiB read follows nothing, reads nothing before the identity check, and makes nine calls at most'), (t) => {
  const dir = scratch(t);
  const file = path.join(dir, 'small');
  fs.writeFileSync(file, Buffer.alloc(4096, 'x'));
  // One pool thread, and a first read before the one that counts, so that
  // the thread and its allocator are already set up.
  const script = `const { read } = require(process.argv[1]);
    read(process.argv[2]).then(() => read(process.argv[2])).then((b) => console.log(b.length));`;
  const trace = path.join(dir, 'trace');
  const result = spawnSync('strace', ['-f', '-ff', '-qq', '-o', trace, process.execPath, '-e', script, root, file],
    { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL', env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.stdout.trim(), '4096');

  // strace -ff writes one file per thread: the pool thread's is the one that
  // opens the file, and its second read runs from the second open of the
  // path to the close of the descriptor it read bytes from.
  const ofPath = `AT_FDCWD, ${JSON.stringify(file)}, `;
  const opening = `openat(${ofPath}`;
  const worker = fs.readdirSync(dir).filter((f) => f.startsWith('trace.'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
    .filter((lines) => lines.some((l) => l.startsWith(opening)));
  assert.strictEqual(worker.length, 1, 'one thread opens the file');
  const lines = worker[0];
  const starts = lines.flatMap((l, i) => (l.startsWith(opening) ? [i] : []));
  assert.strictEqual(starts.length, 2, 'two reads, each looking the path up once');
  const calls = [];
  let readFrom = null;
  for (let i = starts[1]; ; i++) {
    assert.ok(i < lines.length, 'the read closes the descriptor it read');
    const call = parse(lines[i]);
    calls.push(call);
    if (readFrom === null && READS.has(call.name)) readFrom = call.args.split(',')[0];
    if (readFrom !== null && call.name === 'close' && call.args === readFrom) break;
  }
  const listing = calls.map((c) => `${c.name}(${c.args}) = ${c.result}`).join('\n');

  // The path is looked at without following a final link and without opening
  // what it names, so that no device or FIFO behind it sees an open; any
  // other open of the path follows no final link either.
  const located = calls[0].result;
  assert.match(calls[0].args, /O_PATH/, listing);
  for (const open of calls.filter((c) => c.name === 'openat' && c.args.startsWith(ofPath))) {
    assert.match(open.args, /O_NOFOLLOW/, listing);
  }
  // Both the located inode and the descriptor read from are identified
  // after they are opened and before the first byte is read.
  const firstRead = calls.findIndex((c) => READS.has(c.name));
  const identified = (fd) => {
    const opened = calls.slice(0, firstRead).findLastIndex((c) => c.name === 'openat' && c.result === fd);
    return opened !== -1 && calls.slice(opened + 1, firstRead)
      .some((c) => STATS.has(c.name) && c.args.split(',')[0] === fd);
  };
  assert.ok(identified(located), `the located inode is identified before any read\n${listing}`);
  assert.ok(identified(readFrom), `the descriptor read is identified before it is read\n${listing}`);
  assert.ok(calls.length <= MAX_CALLS, `at most ${MAX_CALLS} calls\n${listing}`);
});
