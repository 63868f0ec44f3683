'use strict';
// The version a tarball is labelled with: a release only when CHANGELOG.md's
// top entry is package.json's version with its date; "Unreleased" packs a
// private pre-release that npm will not publish, and prepublishOnly refuses
// it before building anything.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { labelOf, packedManifest, releaseLabel } = require('../../scripts/shared/release-label');
const { scratch, skipIf } = require('../fixtures');

const root = path.join(__dirname, '..', '..');
const manifest = (version) => `${JSON.stringify({ name: 'voskel-reader', version, files: ['index.js'] }, null, 2)}\n`;
const changelog = (...headings) => ['# Changelog', ...headings.map((h) => `## ${h}\n\n- a change`)].join('\n\n');

test('the top entry of CHANGELOG.md decides the label', () => {
  const cases = [
    // [top entries, label, released, problem]
    [['0.3.0 (2027-01-03)', '0.2.0 (2026-12-31)'], '0.3.0', true, null],
    [['Unreleased', '0.2.0 (2026-12-31)'], '0.3.0-unreleased', false, null],
    [['Unreleased'], '0.3.0-unreleased', false, null],
    [['Unreleased', '0.3.0 (2027-01-03)'], '0.3.0-unreleased', false, /0\.3\.0 is out already/],
    [['0.3.0', '0.2.0 (2026-12-31)'], '0.3.0', false, /"0\.3\.0" is not "0\.3\.0 \(YYYY-MM-DD\)"/],
    [['0.3.0 - 2027-01-03'], '0.3.0', false, /is not "0\.3\.0 \(YYYY-MM-DD\)"/],
    [['0.2.0 (2026-12-31)'], '0.3.0', false, /the top entry is "0\.2\.0 \(2026-12-31\)", not 0\.3\.0/],
    [['0.3.1 (2027-01-03)'], '0.3.0', false, /not 0\.3\.0 or "Unreleased"/],
    [[], '0.3.0', false, /no entry/],
  ];
  for (const [headings, label, released, problem] of cases) {
    const got = labelOf(manifest('0.3.0'), changelog(...headings));
    const what = headings.join(' / ') || 'no entry';
    assert.strictEqual(got.released, released, what);
    if (problem) {
      assert.match(got.problems.join('\n'), problem, what);
    } else {
      assert.deepStrictEqual(got.problems, [], what);
      assert.strictEqual(got.label, label, what);
    }
  }
  // A release candidate is released under its own name.
  const rc = labelOf(manifest('0.3.0-rc.1'), changelog('0.3.0-rc.1 (2027-01-02)', '0.2.0 (2026-12-31)'));
  assert.deepStrictEqual([rc.label, rc.released, rc.problems], ['0.3.0-rc.1', true, []]);
});

test('a pre-release manifest differs from the tree\'s only by its label and being private', () => {
  const text = fs.readFileSync(path.join(root, 'package.json'), 'utf8');
  const { version } = JSON.parse(text);
  assert.strictEqual(packedManifest(text, { label: version, released: true }), text);
  const packed = JSON.parse(packedManifest(text, { label: `${version}-unreleased`, released: false }));
  const { private: isPrivate, ...rest } = packed;
  assert.strictEqual(isPrivate, true);
  assert.deepStrictEqual(rest, { ...JSON.parse(text), version: `${version}-unreleased` });
  // Next to the version, where a reader of the manifest looks.
  assert.deepStrictEqual(Object.keys(packed).slice(1, 3), ['version', 'private']);
});

test('this tree can be packed, and package-lock.json names its version', () => {
  assert.deepStrictEqual(releaseLabel(root).problems, []);
  const lock = JSON.parse(fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const { version } = require('../../package.json');
  assert.strictEqual(lock.version, version);
  assert.strictEqual(lock.packages[''].version, version);
});

// The script itself, in a copy of the tree whose CHANGELOG.md says
// "Unreleased": it stops before building anything.
test(...skipIf((process.platform !== 'linux' || process.arch !== 'x64') && 'the release is packed on Linux x64',
  'prepublishOnly refuses a tree whose top entry is "Unreleased"'), (t) => {
  const copy = scratch(t);
  for (const entry of ['scripts', 'targets.js', 'package.json']) {
    fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
  }
  fs.writeFileSync(path.join(copy, 'CHANGELOG.md'), changelog('Unreleased', '0.2.0 (2026-12-31)'));
  const { prepublishOnly } = require('../../package.json').scripts;
  const result = spawnSync('sh', ['-c', prepublishOnly], { cwd: copy, encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(result.status, 1, result.stdout + result.stderr);
  assert.match(result.stderr, /^pack: not fit to publish:\n {2}CHANGELOG\.md: the top entry is "Unreleased"/);
  assert.ok(!fs.existsSync(path.join(copy, 'build')), 'it built before refusing');
});
