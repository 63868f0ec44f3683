'use strict';
// Small fixtures shared by the tests: a scratch directory per test, content
// that shows a chunk read twice or skipped, and an assertion on the module's
// coded errors.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { detectLibc } = require('../loader');
const { targetFor } = require('../targets');

const MiB = 1024 * 1024;
const MAX_FILE_BYTES = 512 * MiB;

const CODES = [
  'VOSKEL_FILE_INVALID_REQUEST',
  'VOSKEL_FILE_OUT_OF_MEMORY',
  'VOSKEL_FILE_OPEN_FAILED',
  'VOSKEL_FILE_UNSAFE',
  'VOSKEL_FILE_READ_FAILED',
  'VOSKEL_FILE_TOO_LARGE',
];

// A fresh directory that is removed when the test ends.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Bytes that differ from one 4-byte word to the next across every buffer
// size, so that content repeated or skipped at a boundary shows.
function patterned(size) {
  const buf = Buffer.alloc(size);
  for (let i = 0; i + 4 <= size; i += 4) buf.writeUInt32LE((i * 2654435761) >>> 0, i);
  for (let i = size - (size % 4); i < size; i++) buf[i] = i & 0xff;
  return buf;
}

function writeFile(dir, name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

// Asserts an Error whose message is `message` and whose `code` is `code`, or
// that has no `code` property at all when `code` is undefined.
function assertCoded(err, message, code) {
  assert.ok(err instanceof Error, `expected an Error, got ${err}`);
  assert.strictEqual(err.message, message);
  if (code === undefined) {
    assert.ok(!('code' in err), `unexpected code ${err.code}`);
  } else {
    assert.strictEqual(err.code, code);
  }
}

async function assertRejects(promise, message, code) {
  let settled = false;
  try {
    await promise;
    settled = true;
  } catch (err) {
    assertCoded(err, message, code);
  }
  assert.ok(!settled, `expected a rejection with ${message}`);
}

// Runs node with `args` in a child process and returns its result. A crash
// shows as a signal and a hang as a killed child, both failed assertions,
// never a stuck test run.
function runNode(args, { timeout = 20000, ...options } = {}) {
  const result = spawnSync(process.execPath, args,
    { timeout, killSignal: 'SIGKILL', encoding: 'utf8', ...options });
  assert.strictEqual(result.signal, null, `child killed by ${result.signal}\n${result.stdout}${result.stderr}`);
  assert.strictEqual(result.status, 0, `child exited ${result.status}\n${result.stdout}${result.stderr}`);
  return result;
}

// The module file this runtime loads: on Linux, the musl one where the
// runtime is built for musl.
function moduleFile() {
  const libc = process.platform === 'linux' ? detectLibc() : undefined;
  return path.join(__dirname, '..', targetFor(process.platform, process.arch, libc).file);
}

// Root reads everything, so permission cases run as an unprivileged user.
// That user loads a copy of the module placed in `dir`, wherever the package
// lies. Returns the copy's path and the spawn options for that user.
function asUnprivileged(dir) {
  const moduleCopy = path.join(dir, 'module.node');
  fs.copyFileSync(moduleFile(), moduleCopy);
  fs.chmodSync(moduleCopy, 0o755);
  fs.chmodSync(dir, 0o755);
  const user = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  return { moduleCopy, options: { ...user, cwd: dir } };
}

module.exports = {
  MiB, MAX_FILE_BYTES, CODES, scratch, patterned, writeFile, assertCoded, assertRejects,
  runNode, asUnprivileged,
};
