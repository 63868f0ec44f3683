'use strict';
// The README's JavaScript examples run as written, in a project that has the
// package installed: a block with an import statement as an ES module, the
// others as CommonJS.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { runNode, scratch } = require('./fixtures');

const root = path.join(__dirname, '..');
const manifest = require('../package.json');

const examples = [...fs.readFileSync(path.join(root, 'README.md'), 'utf8')
  .matchAll(/^```js\n([^]*?)^```$/gm)].map((m) => m[1]);

// A project with the package in node_modules as npm installs it: a copy of
// the files it ships (symbolic links are not to be had everywhere).
function projectWithPackage(t) {
  const dir = scratch(t);
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "example-app", "version": "1.0.0" }\n');
  const installed = path.join(dir, 'node_modules', manifest.name);
  fs.mkdirSync(installed, { recursive: true });
  for (const entry of ['package.json', ...manifest.files]) {
    const from = path.join(root, entry);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(installed, entry), { recursive: true });
  }
  return dir;
}

test('the README\'s examples run as written, in CommonJS and as ES modules', (t) => {
  const esm = examples.filter((code) => /^import\s/m.test(code));
  assert.ok(esm.length > 0 && examples.length > esm.length, 'an example of each kind');
  const dir = projectWithPackage(t);
  examples.forEach((code, i) => {
    const file = path.join(dir, `example-${i}.${esm.includes(code) ? 'mjs' : 'cjs'}`);
    fs.writeFileSync(file, code);
    const result = runNode([file], { cwd: dir });
    assert.strictEqual(result.stderr, '', code);
    assert.notStrictEqual(result.stdout, '', code);
  });
});
