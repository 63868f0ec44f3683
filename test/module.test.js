'use strict';
// Each module file names exactly its two entry points and binds nothing it
// should not.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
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

test('the Linux module needs no glibc newer than 2.28, as old as Node.js 20 supports', { skip: !linux && 'Linux module' }, () => {
  const file = path.join(__dirname, '..', `voskel-reader-linux-${process.arch}.node`);
  const nm = spawnSync('nm', ['-D', '--undefined-only', file], { encoding: 'utf8' });
  assert.strictEqual(nm.status, 0, nm.stderr);
  const versions = [...nm.stdout.matchAll(/@GLIBC_(\d+)\.(\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
  assert.ok(versions.length > 0);
  for (const [major, minor] of versions) {
    assert.ok(major < 2 || (major === 2 && minor <= 28), `needs GLIBC_${major}.${minor}`);
  }
});

// The Windows module's tables, read with mingw's objdump wherever both are at
// hand; `npm run build:win32` makes the module.
const win32Module = path.join(__dirname, '..', 'voskel-reader-win32-x64.node');
const objdump = spawnSync('x86_64-w64-mingw32-objdump', ['-p', win32Module], { encoding: 'utf8' });
const win32Skip = (!fs.existsSync(win32Module) && 'voskel-reader-win32-x64.node not built') ||
  (objdump.error && 'x86_64-w64-mingw32-objdump not available');

test('the Windows module exports the two entry points and binds only node.exe, kernel32 and the C runtime', { skip: win32Skip }, () => {
  assert.strictEqual(objdump.status, 0, objdump.stderr);
  const dump = objdump.stdout;
  assert.match(dump, /file format pei-x86-64/);
  assert.match(dump, /^Characteristics [^\n]*(\n\t[^\n]*)*\n\tDLL$/m);

  const exportNames = dump.split('[Ordinal/Name Pointer] Table')[1].split('\n\n')[0]
    .split('\n').map((line) => /^\s*\[\s*\d+\]\s+(\S+)$/.exec(line)).filter(Boolean)
    .map((m) => m[1]).sort();
  assert.deepStrictEqual(exportNames, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

  // Debian's mingw-w64 links the C runtime from msvcrt.dll. Node-API comes
  // from the host image by its exact name, in the ordinary import table.
  const dlls = [...dump.matchAll(/^\tDLL Name: (\S+)$/gm)].map((m) => m[1]).sort();
  assert.deepStrictEqual(dlls, ['KERNEL32.dll', 'msvcrt.dll', 'node.exe']);
  assert.match(dump, /^Entry d 0+ 0+ Delay Import Directory$/m);
});
