'use strict';
// The repository's package.json is the one that is packed and published: npm
// runs nothing of it when a user installs the package, nothing in it makes
// npm refuse the install on another platform, and its "files" ship every
// module of targets.js with what loads them.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const manifest = require('../../package.json');
const { TARGETS, RUNTIMES } = require('../../targets');

const root = path.join(__dirname, '..', '..');

test('installing the package runs nothing, fetches nothing and refuses no platform', () => {
  // npm runs these when it installs a package from the registry, and a
  // git dependency that has any of them is installed and prepared first.
  // prepublishOnly, which builds and checks the modules, runs only when the
  // repository itself is published.
  const installScripts = ['preinstall', 'install', 'postinstall', 'preprepare', 'prepare', 'postprepare',
    'prepack', 'postpack', 'prepublish'];
  assert.deepStrictEqual(Object.keys(manifest.scripts).filter((name) => installScripts.includes(name)), []);
  // npm builds a package that holds binding.gyp with node-gyp at install.
  assert.ok(!manifest.gypfile && !fs.existsSync(path.join(root, 'binding.gyp')));
  // npm refuses a dependent's install where these do not match, before the
  // loader can say why.
  for (const field of ['os', 'cpu', 'libc', 'private', 'dependencies', 'optionalDependencies',
    'bundleDependencies', 'bundledDependencies']) {
    assert.ok(!(field in manifest), `package.json has "${field}"`);
  }
  // The types name Node's Buffer: a TypeScript project brings @types/node,
  // npm never installs an optional peer, and "*" never conflicts with the
  // version a project has.
  assert.deepStrictEqual(manifest.peerDependencies, { '@types/node': '*' });
  assert.deepStrictEqual(manifest.peerDependenciesMeta, { '@types/node': { optional: true } });
});

test('"files" ships every module of targets.js and the user\'s pages, and no other module', () => {
  const modules = manifest.files.filter((entry) => entry.endsWith('.node'));
  assert.deepStrictEqual(modules.sort(), TARGETS.map((t) => t.file).sort());
  for (const entry of ['index.js', 'index.d.ts', 'loader.js', 'fallback.js', 'targets.js',
    'CHANGELOG.md', 'SECURITY.md', 'bench/RESULTS.md']) {
    assert.ok(manifest.files.includes(entry), `"files" lacks ${entry}`);
  }
  // How to build, test and release is for a clone, not for an installed copy.
  assert.ok(!manifest.files.includes('CONTRIBUTING.md'), '"files" ships CONTRIBUTING.md');
  // Everything else it names is in the repository, so that a typo cannot
  // drop a file from the package unseen.
  for (const entry of manifest.files.filter((e) => !e.endsWith('.node'))) {
    assert.ok(fs.existsSync(path.join(root, entry)), `"files" names ${entry}, which does not exist`);
  }
});

test('"engines" names the Node.js lines that the tests run, and no other', () => {
  // npm warns a dependent on a line outside "engines"; a line in it that no
  // row of the matrix runs would be claimed untested.
  const claimed = manifest.engines.node.split('||').map((range) => {
    const m = /^\s*\^(\d+)\s*$/.exec(range);
    assert.ok(m, `"engines" range ${range} is not ^MAJOR`);
    return Number(m[1]);
  });
  const tested = [...new Set([...RUNTIMES.node, ...RUNTIMES.nodeExe].map((v) => Number(v.split('.')[0])))];
  assert.deepStrictEqual(claimed.sort((a, b) => a - b), tested.sort((a, b) => a - b));
});
