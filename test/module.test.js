'use strict';
// The module file's dynamic symbol table names exactly its two entry points.
const assert = require('assert');
const { spawnSync } = require('child_process');
const path = require('path');
const { test } = require('node:test');

const linux = process.platform === 'linux';

test('the Linux module exports exactly the two Node-API entry points', { skip: !linux && 'Linux module' }, () => {
  const file = path.join(__dirname, '..', `voskel-reader-linux-${process.arch}.node`);
  const nm = spawnSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' });
  assert.strictEqual(nm.status, 0, nm.stderr);
  const names = nm.stdout.trim().split('\n').map((line) => line.split(' ').pop()).sort();
  assert.deepStrictEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});
