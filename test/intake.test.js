'use strict';
// The call itself: what read() accepts, what it throws, what it returns.
const assert = require('assert');
const path = require('path');
const { test } = require('node:test');
const { Worker } = require('worker_threads');

const voskel = require('./binding');
const { BINDING, assertCoded, assertRejects, scratch, writeFile } = require('./fixtures');

const { read } = voskel;

test('the exports carry the function read and nothing else', () => {
  assert.deepStrictEqual(Object.keys(voskel), ['read']);
  assert.strictEqual(typeof read, 'function');
  assert.strictEqual(read.name, 'read');
});

test('an invalid call throws VOSKEL_FILE_INVALID_REQUEST with no code, and is never converted', () => {
  const calls = {
    'no argument': [],
    'two strings': ['a', 'b'],
    'a string and undefined': ['a', undefined],
    'explicit undefined': [undefined],
    null: [null],
    number: [1],
    bigint: [1n],
    boolean: [true],
    symbol: [Symbol('a')],
    object: [{ toString: () => 'package.json' }],
    'String object': [new String('package.json')], // eslint-disable-line no-new-wrappers
    Buffer: [Buffer.from('package.json')],
    array: [['package.json']],
    'empty string': [''],
    'leading NUL': ['\0package.json'],
    'inner NUL': ['package\0.json'],
    'trailing NUL': ['package.json\0'],
    'only NUL': ['\0'],
  };
  for (const [name, args] of Object.entries(calls)) {
    let thrown;
    let returned;
    try {
      returned = read(...args);
    } catch (err) {
      thrown = err;
    }
    assert.strictEqual(returned, undefined, `${name}: returned instead of throwing`);
    assertCoded(thrown, 'VOSKEL_FILE_INVALID_REQUEST');
  }
});

test('a valid call returns a promise even for a path that does not exist', async (t) => {
  const missing = path.join(scratch(t), 'missing');
  const pending = read(missing);
  assert.ok(pending instanceof Promise);
  await assertRejects(pending, 'VOSKEL_FILE_OPEN_FAILED', 'ENOENT');
});

test('calls issued back to back get distinct promises that settle independently', async (t) => {
  const dir = scratch(t);
  const first = writeFile(dir, 'first', 'one');
  const second = writeFile(dir, 'second', 'two');
  const a = read(first);
  const b = read(path.join(dir, 'missing'));
  const c = read(second);
  assert.notStrictEqual(a, c);
  const results = await Promise.allSettled([a, b, c]);
  assert.strictEqual(results[0].value.toString(), 'one');
  assert.strictEqual(results[1].reason.code, 'ENOENT');
  assert.strictEqual(results[2].value.toString(), 'two');
});

test('each worker thread gets its own read, and all of them work at once', async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'shared', 'from a worker');
  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const { read } = require(workerData.pkg);
    Promise.all([read(workerData.file), read(workerData.file + '.missing').catch((e) => e.code)])
      .then(([content, code]) => parentPort.postMessage([content.toString(), code]));
  `;
  const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { pkg: BINDING, file } });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  for (const result of await Promise.all(runs)) {
    assert.deepStrictEqual(result, ['from a worker', 'ENOENT']);
  }
  assert.strictEqual((await read(file)).toString(), 'from a worker');
});
