'use strict';
// Many calls in flight at once: each settles once, with its own outcome.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { read } = require('./binding');
const { CODES, patterned, scratch, writeFile } = require('./fixtures');

test('thousands of calls in flight settle independently with their own outcomes', async (t) => {
  const dir = scratch(t);
  const files = Array.from({ length: 16 }, (_, i) => {
    const content = patterned(i * 9000 + i);
    return { file: writeFile(dir, `f${i}`, content), content };
  });
  fs.mkdirSync(path.join(dir, 'sub'));
  const calls = [];
  for (let i = 0; i < 3000; i++) {
    const kind = i % 5;
    if (kind === 3) {
      calls.push({ pending: read(path.join(dir, `missing-${i}`)), expect: 'ENOENT' });
    } else if (kind === 4) {
      calls.push({ pending: read(path.join(dir, 'sub')), expect: 'VOSKEL_FILE_OPEN_FAILED' });
    } else {
      const f = files[i % files.length];
      calls.push({ pending: read(f.file), expect: f.content });
    }
  }
  const results = await Promise.allSettled(calls.map((c) => c.pending));
  results.forEach((result, i) => {
    const { expect } = calls[i];
    if (Buffer.isBuffer(expect)) {
      assert.strictEqual(result.status, 'fulfilled', `call ${i}: ${result.reason}`);
      assert.ok(result.value.equals(expect), `call ${i}: wrong content`);
    } else {
      assert.strictEqual(result.status, 'rejected', `call ${i}`);
      assert.ok(CODES.includes(result.reason.message));
      if (expect === 'ENOENT') assert.strictEqual(result.reason.code, 'ENOENT');
      else assert.strictEqual(result.reason.message, expect);
    }
  });
});

test('the read happens off the JavaScript thread: the loop turns before it settles', async (t) => {
  const file = writeFile(scratch(t), 'big', Buffer.alloc(64 * 1024 * 1024, 7));
  let turned = false;
  setImmediate(() => { turned = true; });
  // A read done on this thread would settle before the loop could turn.
  const content = await read(file);
  assert.ok(turned, 'settled before the event loop turned');
  assert.strictEqual(content.length, 64 * 1024 * 1024);
});
