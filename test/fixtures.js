'use strict';
// Small fixtures shared by the tests: a scratch directory per test, content
// that shows a chunk read twice or skipped, and an assertion on the module's
// coded errors.
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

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

module.exports = {
  MiB, MAX_FILE_BYTES, CODES, scratch, patterned, writeFile, assertCoded, assertRejects,
};
