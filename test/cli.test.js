'use strict';
// The command voskel-read PATH.
const assert = require('assert');
const { spawnSync } = require('child_process');
const path = require('path');
const { test } = require('node:test');

const { patterned, scratch, writeFile } = require('./fixtures');

const command = path.join(__dirname, '..', 'bin', 'voskel-read.js');
const run = (...args) => spawnSync(process.execPath, [command, ...args], { maxBuffer: 1 << 26 });

test('voskel-read writes the file\'s bytes to stdout', (t) => {
  const content = patterned(200 * 1024);
  const result = run(writeFile(scratch(t), 'data', content));
  assert.strictEqual(result.status, 0);
  assert.ok(result.stdout.equals(content));
  assert.strictEqual(result.stderr.length, 0);
});

test('voskel-read prints the code and the quoted path to stderr and exits 1', (t) => {
  const missing = path.join(scratch(t), 'no\x1b[2Jsuch');
  // Windows refuses control characters in a name (an invalid name, not a
  // missing file), so there the open fails without ENOENT.
  const reason = process.platform === 'win32' ? '' : ' (ENOENT)';
  const result = run(missing);
  assert.strictEqual(result.status, 1);
  assert.strictEqual(result.stdout.length, 0);
  assert.strictEqual(result.stderr.toString(),
    `voskel-read: VOSKEL_FILE_OPEN_FAILED${reason}: ${JSON.stringify(missing)}\n`);
  const invalid = run('');
  assert.strictEqual(invalid.status, 1);
  assert.strictEqual(invalid.stderr.toString(), 'voskel-read: VOSKEL_FILE_INVALID_REQUEST: ""\n');
});

test('voskel-read without exactly one path prints its usage and exits 2', () => {
  for (const args of [[], ['a', 'b']]) {
    const result = run(...args);
    assert.strictEqual(result.status, 2);
    assert.match(result.stderr.toString(), /^usage: voskel-read PATH/);
  }
});
