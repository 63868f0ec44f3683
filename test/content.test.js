'use strict';
// The content: whole, exact and in order around every buffer boundary, up to
// the 512 MiB limit and not a byte past it.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { read } = require('./binding');
const { MiB, MAX_FILE_BYTES, assertRejects, patterned, scratch, writeFile } = require('./fixtures');

test('sizes around each buffer boundary resolve with exactly the file\'s bytes', async (t) => {
  const dir = scratch(t);
  const KiB = 1024;
  const sizes = [0, 1, 64 * KiB - 1, 64 * KiB, 64 * KiB + 1, 128 * KiB - 1, 128 * KiB,
    128 * KiB + 1, 256 * KiB, MiB + 1, 4 * MiB + 3];
  for (const size of sizes) {
    const content = patterned(size);
    const file = writeFile(dir, `size-${size}`, content);
    const got = await read(file);
    assert.ok(Buffer.isBuffer(got), `${size}: not a Buffer`);
    assert.strictEqual(got.length, size);
    assert.ok(got.equals(content), `${size}: content differs`);
  }
});

// Sparse files of the limit's size, with marks where the buffer grows and
// at the very end, so that a lost or repeated chunk shows.
function sparseWithMarks(file, size) {
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, size);
  const marks = [0, 64 * 1024 - 1, 64 * 1024, 256 * MiB - 1, 256 * MiB, MAX_FILE_BYTES - 1, size - 1];
  for (const offset of marks) fs.writeSync(fd, Buffer.from([(offset % 251) + 1]), 0, 1, offset);
  fs.closeSync(fd);
  return marks;
}

test('a file of exactly 512 MiB resolves whole', async (t) => {
  const file = path.join(scratch(t), 'limit');
  const marks = sparseWithMarks(file, MAX_FILE_BYTES);
  const got = await read(file);
  assert.strictEqual(got.length, MAX_FILE_BYTES);
  for (const offset of marks) assert.strictEqual(got[offset], (offset % 251) + 1, `mark at ${offset}`);
  assert.strictEqual(got[128 * MiB], 0);
});

test('one byte more than 512 MiB rejects VOSKEL_FILE_TOO_LARGE', async (t) => {
  const dir = scratch(t);
  const over = path.join(dir, 'over');
  sparseWithMarks(over, MAX_FILE_BYTES + 1);
  await assertRejects(read(over), 'VOSKEL_FILE_TOO_LARGE');
  const huge = path.join(dir, 'huge');
  fs.closeSync(fs.openSync(huge, 'w'));
  fs.truncateSync(huge, 64 * 1024 * MiB);
  await assertRejects(read(huge), 'VOSKEL_FILE_TOO_LARGE');
});

test('the resolved Buffer is the caller\'s own copy', async (t) => {
  const file = writeFile(scratch(t), 'copy', 'abc');
  const first = await read(file);
  first[0] = 0x7a;
  assert.strictEqual((await read(file)).toString(), 'abc');
});
