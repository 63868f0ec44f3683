'use strict';
// The JavaScript read of the platforms without a module, at the edges that
// no file here can bring about: errnos of other systems, reads that fail
// with EINTR or EAGAIN, sizes that fstat gets wrong, failed allocations and
// closes. Each case puts stand-ins for fs's calls (or for the allocation)
// in place for the one read, so the descriptor's every use is seen. Then
// what sets it apart from the native module: the permission flags bound it.
// The rest of the suite runs against this read where
// VOSKEL_TEST_PLATFORM=darwin.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { test } = require('node:test');

const { read } = require('../fallback');
const { assertRejects, patterned, scratch, skipIf, writeFile } = require('./fixtures');

const posixOnly = process.platform === 'win32' && 'the JavaScript read is for POSIX platforms';

function errno(code) {
  return Object.assign(new Error(`${code}: as the system says`), { code });
}

// A stand-in for an open file: `content` handed out at most `chunk` bytes a
// read, fstat reporting `size`, and each read first failing with the next
// of `failures` (an errno, or null for a read that goes through).
function fakeFile({ content = Buffer.alloc(0), size = content.length, chunk = Infinity, failures = [],
  statFails = false, closeFails = false }) {
  let position = 0;
  const file = {
    closes: 0,
    fstat(callback) {
      if (statFails) callback(errno('EIO'));
      else callback(null, { size, isFile: () => true, isDirectory: () => false });
    },
    read(buffer, offset, length, at, callback) {
      assert.strictEqual(at, null, 'reads from the current position');
      const failure = failures.shift();
      if (failure) return callback(errno(failure));
      const n = Math.min(length, chunk, content.length - position);
      content.copy(buffer, offset, position, position + n);
      position += n;
      return callback(null, n, buffer);
    },
    // Counted once the close has finished: read settles only after that.
    close(callback) {
      setImmediate(() => {
        file.closes++;
        callback(closeFails ? errno('EIO') : null);
      });
    },
  };
  return file;
}

// The descriptor the stand-in's open hands out; every call of fs on another
// goes to fs itself.
const FAKE_FD = 0x7ffffff0;

// Runs `fn` with fs.open answering `open(path, flags, callback)` instead,
// and fs.fstat, fs.read and fs.close on FAKE_FD answered by `file`.
async function withOpen(open, fn, file) {
  const real = { open: fs.open, fstat: fs.fstat, read: fs.read, close: fs.close };
  fs.open = open;
  for (const name of ['fstat', 'read', 'close']) {
    fs[name] = (fd, ...args) => (file && fd === FAKE_FD ? file[name](...args) : real[name](fd, ...args));
  }
  try {
    return await fn();
  } finally {
    Object.assign(fs, real);
  }
}

const failing = (code) => (p, flags, callback) => setImmediate(callback, errno(code));
const opensFake = (p, flags, callback) => setImmediate(callback, null, FAKE_FD);

test(...skipIf(posixOnly, 'an open that fails is told by its errno, and a link errno by what lstat finds'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', 'plain');
  const link = path.join(dir, 'link');
  fs.symlinkSync(file, link);
  const socket = path.join(dir, 'socket');
  const server = net.createServer().listen(socket);
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => server.close());
  const cases = [
    // [errno of the open, the path, what read gives]
    ['ELOOP', link, ['VOSKEL_FILE_UNSAFE']],
    ['EMLINK', link, ['VOSKEL_FILE_UNSAFE']],
    ['EFTYPE', link, ['VOSKEL_FILE_UNSAFE']],
    ['EOPNOTSUPP', socket, ['VOSKEL_FILE_UNSAFE']],
    ['ENXIO', '/dev/null', ['VOSKEL_FILE_UNSAFE']],
    // The same errnos where the path is no link: a loop among earlier
    // components, or a file the system will not open for its own reasons.
    ['ELOOP', file, ['VOSKEL_FILE_OPEN_FAILED']],
    ['EMLINK', file, ['VOSKEL_FILE_OPEN_FAILED']],
    ['ENXIO', dir, ['VOSKEL_FILE_OPEN_FAILED']],
    ['ELOOP', path.join(dir, 'gone'), ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT']],
    ['ENOENT', file, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT']],
    ['ENOTDIR', file, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT']],
    ['EACCES', file, ['VOSKEL_FILE_OPEN_FAILED']],
    ['EAGAIN', file, ['VOSKEL_FILE_OPEN_FAILED']],
    ['ERR_ACCESS_DENIED', file, ['VOSKEL_FILE_OPEN_FAILED']],
  ];
  for (const [code, p, want] of cases) {
    await withOpen(failing(code), () => assertRejects(read(p), ...want));
  }
});

test(...skipIf(posixOnly, 'reads failing with EINTR or EAGAIN are made again, 99 times in a row at most'), async () => {
  const content = patterned(10000);
  const times = (n, code) => Array(n).fill(code);
  const cases = [
    // [what each read fails with first, what read gives]
    [times(99, 'EINTR'), content],
    [times(100, 'EINTR'), 'VOSKEL_FILE_READ_FAILED'],
    // The count is of failures in a row: a read that goes through starts it again.
    [[...times(60, 'EINTR'), null, ...times(60, 'EAGAIN')], content],
    [[...times(50, 'EAGAIN'), ...times(50, 'EINTR')], 'VOSKEL_FILE_READ_FAILED'],
    [['EIO'], 'VOSKEL_FILE_READ_FAILED'],
    [[null, 'EISDIR'], 'VOSKEL_FILE_READ_FAILED'],
  ];
  for (const [failures, want] of cases) {
    const file = fakeFile({ content, chunk: 4096, failures: [...failures] });
    await withOpen(opensFake, async () => {
      if (Buffer.isBuffer(want)) assert.deepStrictEqual(await read('/stand-in'), want);
      else await assertRejects(read('/stand-in'), want);
    }, file);
    assert.strictEqual(file.closes, 1);
  }
});

test(...skipIf(posixOnly, 'the content is what the reads return, whatever size fstat reports'), async () => {
  const KiB = 1024;
  const cases = [
    // [content length, reported size, bytes a read hands out]
    [200 * KiB, 0, 1000],
    [200 * KiB, 0, Infinity],
    [10, 16 * 1024 * KiB, Infinity],
    [3 * 64 * KiB, 64 * KiB, 7],
    [64 * KiB, 64 * KiB - 1, Infinity],
    [4096, 4096, Infinity],
    [0, 4096, Infinity],
    [0, 0, Infinity],
  ];
  for (const [length, size, chunk] of cases) {
    const content = patterned(length);
    const file = fakeFile({ content, size, chunk });
    const got = await withOpen(opensFake, () => read('/stand-in'), file);
    const what = `${length} bytes, ${size} reported`;
    assert.ok(got.equals(content), what);
    // What a size reported too large allocated is not held by the result,
    // and nothing but the content and zeros lies behind it.
    assert.ok(got.buffer.byteLength <= length + (length >>> 4) + 1, `${what}: ${got.buffer.byteLength} bytes behind`);
    const behind = Buffer.from(got.buffer, got.byteOffset + length);
    assert.ok(behind.every((b) => b === 0), `${what}: not zeroed behind the content`);
    assert.strictEqual(file.closes, 1);
  }
});

test(...skipIf(posixOnly, 'every failure after the open closes the file once, and the first failure stands'), async () => {
  const content = Buffer.from('content');
  const failAllocation = () => { throw new RangeError('Array buffer allocation failed'); };
  const cases = [
    // [the file, what read gives, whether the allocation fails]
    [{ content, closeFails: true }, content],
    [{ content, failures: ['EIO'], closeFails: true }, 'VOSKEL_FILE_READ_FAILED'],
    [{ content, statFails: true }, 'VOSKEL_FILE_OPEN_FAILED'],
    [{ content }, 'VOSKEL_FILE_OUT_OF_MEMORY', failAllocation],
  ];
  for (const [options, want, allocation] of cases) {
    const file = fakeFile(options);
    const real = Buffer.allocUnsafeSlow;
    if (allocation) Buffer.allocUnsafeSlow = allocation;
    try {
      await withOpen(opensFake, async () => {
        if (Buffer.isBuffer(want)) assert.deepStrictEqual(await read('/stand-in'), want);
        else await assertRejects(read('/stand-in'), want);
      }, file);
    } finally {
      Buffer.allocUnsafeSlow = real;
    }
    assert.strictEqual(file.closes, 1, JSON.stringify(options));
  }
});

test(...skipIf(posixOnly, 'what fails past the intake rejects, never throws'), async () => {
  // fs refusing the call itself, as a runtime may for a path it will not take.
  await withOpen(() => { throw new TypeError('refused'); }, () => assertRejects(read('/x'), 'VOSKEL_FILE_OPEN_FAILED'));
  // A lone surrogate has no UTF-8 form; no file is opened in its place.
  let opened = false;
  await withOpen(() => { opened = true; }, () => assertRejects(read('/tmp/x\ud800'), 'VOSKEL_FILE_OPEN_FAILED'));
  assert.strictEqual(opened, false);
});

// Unlike the native module, which lies outside them, this read is fs, and a
// runtime's read permissions bound it as they bound fs: a file they leave
// out fails to open, one they allow is read.
test(...skipIf(posixOnly || (process.versions.bun && 'Bun has no permission flags'),
  'the read permissions bound the JavaScript read as they bound fs'), (t) => {
  const root = path.join(__dirname, '..');
  const outside = writeFile(scratch(t), 'outside.txt', 'outside what the flags allow');
  const probe = writeFile(scratch(t), 'probe.cjs', `
    const { read } = require(${JSON.stringify(path.join(root, 'fallback.js'))});
    const outcome = (p) => read(p).then((b) => b.length, (e) => [e.message, 'code' in e ? e.code : 'none']);
    Promise.all(process.argv.slice(-2).map(outcome)).then((r) => console.log(JSON.stringify(r)));`);
  const inside = path.join(root, 'package.json');
  const args = [probe, outside, inside];
  let result;
  if (globalThis.Deno) {
    const { code, stdout, stderr } = new Deno.Command(Deno.execPath(),
      { args: ['run', '--no-prompt', `--allow-read=${root},${probe}`, ...args] }).outputSync();
    result = { status: code, stdout: new TextDecoder().decode(stdout), stderr: new TextDecoder().decode(stderr) };
  } else {
    const permission = Number(process.versions.node.split('.')[0]) < 22 ? '--experimental-permission' : '--permission';
    result = spawnSync(process.execPath, [permission, `--allow-fs-read=${root}${path.sep}`,
      `--allow-fs-read=${probe}`, ...args], { encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  }
  assert.strictEqual(result.status, 0, `${result.stdout}${result.stderr}`);
  assert.deepStrictEqual(JSON.parse(result.stdout.trim().split('\n').pop()),
    [['VOSKEL_FILE_OPEN_FAILED', 'none'], fs.statSync(inside).size]);
});
