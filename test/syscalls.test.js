'use strict';
// The system calls of one small read on Linux, as strace shows them on the
// pool thread that makes them: the layer asks each question once, and the
// README lists these calls.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { scratch, skipIf } = require('./fixtures');

const root = path.resolve(__dirname, '..');

function skipReason() {
  if (process.platform !== 'linux') return 'Linux system calls';
  if (typeof Bun !== 'undefined' || typeof Deno !== 'undefined') return 'starts a Node.js child with -e';
  if (/libasan/.test(process.env.LD_PRELOAD || '')) return 'the AddressSanitizer runtime makes calls of its own';
  if (spawnSync('strace', ['-V']).status !== 0) return 'strace not installed';
  const machine = spawnSync('uname', ['-m'], { encoding: 'utf8' }).stdout.trim();
  if ({ x64: 'x86_64', arm64: 'aarch64' }[process.arch] !== machine) {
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

test(...skipIf(skip, 'a 4 KiB read makes nine system calls, each question asked once'), (t) => {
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
  // path to the close of the descriptor it read.
  const opening = `openat(AT_FDCWD, ${JSON.stringify(file)}, `;
  const worker = fs.readdirSync(dir).filter((f) => f.startsWith('trace.'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
    .filter((lines) => lines.some((l) => l.startsWith(opening)));
  assert.strictEqual(worker.length, 1, 'one thread opens the file');
  const lines = worker[0];
  const starts = lines.flatMap((l, i) => (l.startsWith(opening) ? [i] : []));
  assert.strictEqual(starts.length, 2, 'two reads, two opens of the path');
  const calls = [];
  for (let i = starts[1]; ; i++) {
    assert.ok(i < lines.length, 'the read closes its file');
    calls.push(parse(lines[i]));
    if (calls.length > 2 && calls.at(-1).name === 'close' && calls.at(-1).args === calls[2].result) break;
  }

  assert.deepStrictEqual(calls.map((c) => c.name),
    ['openat', 'statx', 'openat', 'statx', 'fcntl', 'close', 'read', 'read', 'close'],
    calls.map((c) => `${c.name}(${c.args}) = ${c.result}`).join('\n'));
  const [locate, classify, reopen, identify, unblock, closeLocated, first, last, closeFile] = calls;
  const located = locate.result;
  const opened = reopen.result;
  // A path-only look that never follows a final link, then the inode itself
  // reopened through /proc, without blocking, and checked to be the one seen.
  assert.match(locate.args, /O_NOFOLLOW/);
  assert.match(locate.args, /O_PATH/);
  assert.match(classify.args, new RegExp(`^${located}, "", [^,]*AT_SYMLINK_NOFOLLOW`));
  assert.match(reopen.args, new RegExp(`^AT_FDCWD, "/proc/self/fd/${located}", O_RDONLY\\|`));
  assert.match(reopen.args, /O_NONBLOCK/);
  assert.match(identify.args, new RegExp(`^${opened}, "", `));
  // The flags are set, not asked for: only O_NONBLOCK is cleared.
  assert.strictEqual(unblock.args, `${opened}, F_SETFL, O_RDONLY`);
  assert.strictEqual(closeLocated.args, located);
  assert.match(first.args, new RegExp(`^${opened}, `));
  assert.strictEqual(first.result, '4096');
  assert.match(last.args, new RegExp(`^${opened}, `));
  assert.strictEqual(last.result, '0');
  assert.strictEqual(closeFile.args, opened);
});
