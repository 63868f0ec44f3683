'use strict';
// The README's JavaScript examples run as written, in a project that has the
// package installed: a block fenced as mjs, or holding an import statement,
// as an ES module, the others as CommonJS (its TypeScript examples are
// compiled and run against the packed package by
// test/package/typescript.test.js). The links of every page the package
// ships lead somewhere in an installed copy: the files they name ship too,
// and their anchors name headings.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { projectWithPackage, runNode } = require('../fixtures');

const root = path.join(__dirname, '..', '..');
const manifest = require('../../package.json');
const { TARGETS } = require('../../targets');

const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```(js|mjs|cjs)\n([^]*?)^```$/gm)];
const examples = blocks.map((m) => m[2]);
const esm = blocks.filter(([, fence, code]) => fence === 'mjs' || (fence === 'js' && /^import\s/m.test(code)))
  .map((m) => m[2]);

function runExample(dir, code, i) {
  const file = path.join(dir, `example-${i}.${esm.includes(code) ? 'mjs' : 'cjs'}`);
  fs.writeFileSync(file, code);
  const result = runNode([file], { cwd: dir });
  assert.strictEqual(result.stderr, '', code);
  assert.notStrictEqual(result.stdout, '', code);
  return result.stdout;
}

test('the README\'s examples run as written, in CommonJS and as ES modules', (t) => {
  assert.ok(esm.length > 0 && examples.length > esm.length, 'an example of each kind');
  const dir = projectWithPackage(t);
  examples.forEach((code, i) => runExample(dir, code, i));
});

// The ES module example reads settings.json and must go on, with a line that
// names the case, whatever the name turns out to be.
test('the README\'s ES module example tells every kind of settings.json apart and goes on', (t) => {
  const [code] = esm;
  assert.match(code, /settings\.json/);
  const posix = process.platform !== 'win32';
  const cases = [
    // Each runtime prints an object its own way.
    ['a plain file', (f) => fs.writeFileSync(f, '{"theme":"dark"}'), /^\{\s*theme: ["']dark["'],?\s*\}$/m],
    ['missing', () => {}, /^no settings\.json: using the defaults$/m],
    ['a directory', (f) => fs.mkdirSync(f), /^settings\.json cannot be opened \(a directory\?\)/m],
    ['not JSON', (f) => fs.writeFileSync(f, '{'), /^settings\.json not used: /m],
    ...(posix ? [
      ['a link to a plain file', (f) => {
        fs.writeFileSync(`${f}.real`, '{}');
        fs.symlinkSync(`${f}.real`, f);
      }, /^settings\.json is a link, a pipe, a socket or a device: ignored$/m],
      ['a dangling link', (f) => fs.symlinkSync('nowhere', f), /is a link, a pipe/m],
    ] : []),
  ];
  for (const [what, make, expected] of cases) {
    const dir = projectWithPackage(t);
    make(path.join(dir, 'settings.json'));
    const out = runExample(dir, code, 0);
    assert.match(out, expected, what);
    if (what !== 'a plain file') assert.match(out, /^\{\}$/m, `${what}: the defaults`);
  }
});

// The bound on reads in flight that the README gives, run with a read() of
// the test's own that settles when told to: it must never have more than
// its limit in flight, hand every outcome on to its caller, and start the
// next read whichever way the last one settled. The bench measures the same
// function (bench/memory.js), so its figures are the README's pattern.
test('the README\'s boundedRead keeps at most its limit in flight and passes every outcome on', async () => {
  const source = /^function boundedRead\(limit\) \{\n[^]*?^\}$/m.exec(readme);
  assert.ok(source, 'the README shows boundedRead');
  assert.ok(fs.readFileSync(path.join(root, 'bench', 'memory.js'), 'utf8').includes(source[0]),
    'bench/memory.js measures the README\'s boundedRead as written');
  const pending = [];
  let inFlight = 0;
  let most = 0;
  const read = (file) => new Promise((resolve, reject) => {
    inFlight++;
    most = Math.max(most, inFlight);
    pending.push(() => {
      inFlight--;
      if (file.startsWith('bad')) reject(new Error(file));
      else resolve(file);
    });
  });
  const boundedRead = new Function('read', `${source[0]}\nreturn boundedRead;`)(read);
  const bounded = boundedRead(3);
  const files = Array.from({ length: 12 }, (_, i) => (i % 3 === 1 ? `bad-${i}` : `file-${i}`));
  const outcomes = Promise.allSettled(files.map((f) => bounded(f)));
  while (pending.length > 0) {
    assert.ok(inFlight <= 3);
    // The second oldest first, so that reads settle out of the order they began.
    pending.splice(pending.length > 1 ? 1 : 0, 1)[0]();
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.strictEqual(most, 3);
  assert.deepStrictEqual((await outcomes).map((o) => o.value || o.reason.message), files);
});

// Install's table names every module the package ships, in the order of
// targets.js, so that a target added there cannot go unlisted.
test('the README\'s platform table has a row for each module of targets.js, in its order', () => {
  const install = /^## Install\n([^]*?)^## /m.exec(readme)[1];
  const listed = [...install.matchAll(/^\|[^|\n]*\| `([^`]+\.node)` \|/gm)].map((m) => m[1]);
  assert.deepStrictEqual(listed, TARGETS.map((t) => t.file));
});

// GitHub's anchors: lower case, punctuation dropped, spaces as hyphens.
const anchorsOf = (markdown) => [...markdown.matchAll(/^#+ (.+)$/gm)]
  .map((m) => m[1].toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-'));

// The pages a clone has besides the shipped ones: their links must resolve
// in the repository. No shipped page may link them, since such a link is
// dead in an installed copy.
const REPOSITORY_PAGES = ['CONTRIBUTING.md'];

test('every relative link of a shipped page resolves inside the package, and every page\'s anchors name headings', () => {
  const shipped = ['README.md', 'LICENSE', 'package.json', ...manifest.files];
  const ships = (rel) => shipped.some((entry) => rel === entry || (entry.endsWith('/') && rel.startsWith(entry)));
  const pages = [...shipped.filter((entry) => entry.endsWith('.md')), ...REPOSITORY_PAGES];
  let checked = 0;
  for (const page of pages) {
    const markdown = fs.readFileSync(path.join(root, page), 'utf8');
    for (const match of markdown.matchAll(/\]\(([^)\s]+)\)/g)) {
      const link = match[1];
      if (/^[a-z]+:/.test(link)) continue;
      const [file, anchor] = link.split('#');
      const target = file ? path.posix.join(path.posix.dirname(page), file) : page;
      assert.ok(fs.existsSync(path.join(root, target)), `${page}: ${link}: no such file`);
      if (ships(page)) {
        assert.ok(ships(target), `${page}: ${link}: not in the package's files, so the link is dead in an installed copy`);
      }
      if (anchor !== undefined) {
        const headings = anchorsOf(fs.readFileSync(path.join(root, target), 'utf8'));
        assert.ok(headings.includes(anchor), `${page}: ${link}: no such heading`);
      }
      checked++;
    }
  }
  assert.ok(checked > 0);
});
