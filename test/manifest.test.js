'use strict';
// The package.json that users install is the repository's without what only
// contributors need, and nothing in it can make npm refuse or build.
const assert = require('assert');
const { test } = require('node:test');

const repository = require('../package.json');
const { publishManifest, manifestProblems } = require('../scripts/lib/manifest');

test('the published manifest drops the scripts and the devDependencies and keeps the rest', () => {
  const published = publishManifest(repository);
  const { scripts, devDependencies, ...rest } = repository;
  assert.ok(scripts.prepare && Object.keys(devDependencies).length > 0);
  assert.deepStrictEqual(published, rest);
  assert.deepStrictEqual(manifestProblems(published), []);
  for (const field of ['os', 'cpu', 'libc', 'dependencies', 'optionalDependencies']) {
    assert.ok(!(field in published), field);
  }
});

test('a manifest that would make npm refuse, run or fetch something is refused', () => {
  const base = publishManifest(repository);
  const cases = [
    [{ os: ['linux', 'win32'] }, 'has "os", so npm refuses dependents elsewhere'],
    [{ cpu: ['x64'] }, 'has "cpu", so npm refuses dependents elsewhere'],
    [{ libc: ['glibc'] }, 'has "libc", so npm refuses dependents elsewhere'],
    [{ scripts: { prepare: 'node scripts/build.js' } }, 'has scripts (prepare)'],
    [{ devDependencies: {} }, 'has devDependencies'],
    [{ dependencies: { 'node-api-headers': '1.9.0' } }, 'has dependencies'],
    [{ optionalDependencies: { x: '1' } }, 'has optionalDependencies'],
    [{ gypfile: true }, 'would be built with node-gyp'],
  ];
  for (const [extra, problem] of cases) {
    assert.deepStrictEqual(manifestProblems({ ...base, ...extra }), [problem]);
  }
  assert.deepStrictEqual(manifestProblems(base, ['binding.gyp']), ['would be built with node-gyp']);
  assert.deepStrictEqual(manifestProblems({ ...base, scripts: {}, dependencies: {} }), []);
});
