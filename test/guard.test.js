'use strict';
// What is refused and what is read: missing paths, directories, links, pipes,
// devices, and files that are plain in spite of their attributes.
const assert = require('assert');
const { spawnSync } = require('child_process');
const net = require('net');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { read } = require('./binding');
const { asUnprivileged, assertRejects, runNode, scratch, skipIf, writeFile } = require('./fixtures');

const posix = process.platform !== 'win32';
// Wine makes no Windows links (Wine 8 reports success for a symbolic link and
// makes nothing, Wine 10 fails with ENOENT; junctions are not supported) and
// shows a Unix symbolic link as the file it points to, so a final link cannot
// be told apart there; the Linux runs and the native unit tests cover that
// refusal.
const noLinks = !posix && 'Wine makes no links and shows a Unix symbolic link as its target';

test('what is not there rejects VOSKEL_FILE_OPEN_FAILED with code ENOENT', async (t) => {
  const dir = scratch(t);
  await assertRejects(read(path.join(dir, 'missing')), 'VOSKEL_FILE_OPEN_FAILED', 'ENOENT');
  await assertRejects(read(path.join(dir, 'no-dir', 'file')), 'VOSKEL_FILE_OPEN_FAILED', 'ENOENT');
});

test('a directory rejects VOSKEL_FILE_OPEN_FAILED with no code', async (t) => {
  const dir = scratch(t);
  await assertRejects(read(dir), 'VOSKEL_FILE_OPEN_FAILED');
  await assertRejects(read(dir + path.sep), 'VOSKEL_FILE_OPEN_FAILED');
});

test(...skipIf(noLinks, 'a final symbolic link is refused and its target never read'), async (t) => {
  const dir = scratch(t);
  const target = writeFile(dir, 'target', 'secret');
  fs.symlinkSync(target, path.join(dir, 'link'));
  fs.symlinkSync('link', path.join(dir, 'link-to-link'));
  fs.symlinkSync(path.join(dir, 'gone'), path.join(dir, 'dangling'));
  for (const name of ['link', 'link-to-link', 'dangling']) {
    await assertRejects(read(path.join(dir, name)), 'VOSKEL_FILE_UNSAFE');
  }
});

// A link has no type of its own here, so telling a link to a directory from
// other links would mean looking at its target: it is refused like any link,
// also when trailing separators would make the platform follow it.
test(...skipIf(noLinks, 'a final link to a directory is refused like any link'), async (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.symlinkSync(path.join(dir, 'sub'), path.join(dir, 'dirlink'));
  await assertRejects(read(path.join(dir, 'dirlink')), 'VOSKEL_FILE_UNSAFE');
  await assertRejects(read(path.join(dir, 'dirlink') + path.sep), 'VOSKEL_FILE_UNSAFE');
});

test(...skipIf(noLinks, 'a link in an earlier component is followed'), async (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'real'));
  writeFile(dir, path.join('real', 'file'), 'through the link');
  fs.symlinkSync(path.join(dir, 'real'), path.join(dir, 'via'));
  assert.strictEqual((await read(path.join(dir, 'via', 'file'))).toString(), 'through the link');
});

// Windows cannot make a FIFO; under Wine the test runner makes one on the
// Linux side and passes its Windows path in VOSKEL_TEST_FIFO.
const givenFifo = process.env.VOSKEL_TEST_FIFO;

test(...skipIf(!posix && !givenFifo && 'no FIFO given in VOSKEL_TEST_FIFO',
  'a FIFO with no writer is refused at once, never waited on'), async (t) => {
  let fifo = givenFifo;
  if (posix) {
    fifo = path.join(scratch(t), 'fifo');
    assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  }
  await assertRejects(read(fifo), 'VOSKEL_FILE_UNSAFE');
});

test(...skipIf(noLinks || (!posix && 'no Unix sockets'), 'a socket and a loop of links are refused as links and sockets'), async (t) => {
  const dir = scratch(t);
  const socket = path.join(dir, 'socket');
  const server = net.createServer().listen(socket);
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => server.close());
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  await assertRejects(read(socket), 'VOSKEL_FILE_UNSAFE');
  await assertRejects(read(path.join(dir, 'loop')), 'VOSKEL_FILE_UNSAFE');
  // A loop among the earlier components is no final link.
  await assertRejects(read(path.join(dir, 'loop', 'file')), 'VOSKEL_FILE_OPEN_FAILED');
});

test('devices are refused', async () => {
  const devices = posix ? ['/dev/null', '/dev/zero', '/dev/urandom'] : ['NUL', '\\\\.\\NUL'];
  for (const device of devices) await assertRejects(read(device), 'VOSKEL_FILE_UNSAFE');
});

test('hard links, read-only files and files open for writing elsewhere are read', async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', 'plain');
  fs.linkSync(file, path.join(dir, 'hard'));
  const readonly = writeFile(dir, 'readonly', 'read-only');
  fs.chmodSync(readonly, 0o444);
  const writing = fs.openSync(path.join(dir, 'writing'), 'w');
  // Closed before the scratch directory goes: Windows cannot remove a
  // directory that holds a file still open.
  try {
    fs.writeSync(writing, 'being written');
    assert.strictEqual((await read(path.join(dir, 'hard'))).toString(), 'plain');
    assert.strictEqual((await read(readonly)).toString(), 'read-only');
    assert.strictEqual((await read(path.join(dir, 'writing'))).toString(), 'being written');
  } finally {
    fs.closeSync(writing);
  }
});

test('a relative path is taken from the working directory', async () => {
  const relative = path.relative(process.cwd(), path.join(__dirname, '..', 'package.json'));
  const content = await read(relative);
  assert.strictEqual(JSON.parse(content.toString()).name, 'voskel-reader');
});

test(...skipIf(!posix && 'needs POSIX permissions',
  'a file the caller may not read rejects VOSKEL_FILE_OPEN_FAILED with no code'), (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'closed', 'x');
  fs.chmodSync(file, 0o000);
  const { moduleCopy, options } = asUnprivileged(dir);
  const probe = `require(${JSON.stringify(moduleCopy)}).read(${JSON.stringify(file)})
    .then(() => console.log('read'), (e) => console.log(e.message, 'code' in e ? e.code : 'none'))`;
  const result = runNode(['-e', probe], options);
  assert.strictEqual(result.stderr, '');
  assert.strictEqual(result.stdout.trim(), 'VOSKEL_FILE_OPEN_FAILED none');
});

test(...skipIf(posix && 'Windows share modes',
  'a file held open without sharing rejects VOSKEL_FILE_OPEN_FAILED with no code'), async (t) => {
  const file = writeFile(scratch(t), 'held', 'x');
  // libuv's UV_FS_O_EXLOCK, which fs.constants does not name: no sharing.
  const held = fs.openSync(file, fs.constants.O_RDONLY | 0x10000000);
  try {
    await assertRejects(read(file), 'VOSKEL_FILE_OPEN_FAILED');
  } finally {
    fs.closeSync(held);
  }
  assert.strictEqual((await read(file)).toString(), 'x');
});

test(...skipIf(posix && 'Windows named pipes', 'a named pipe is refused and nothing is read from it'), async (t) => {
  const name = `\\\\.\\pipe\\voskel-test-${process.pid}`;
  const server = net.createServer((client) => {
    client.on('error', () => {});  // the reader hangs up without reading
    client.end('from the pipe');
  });
  await new Promise((resolve) => server.listen(name, resolve));
  t.after(() => server.close());
  await assertRejects(read(name), 'VOSKEL_FILE_UNSAFE');
});
