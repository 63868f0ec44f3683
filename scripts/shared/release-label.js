'use strict';
// The version a tarball packed from a tree is labelled with, for the pack and
// for the tests of what it packs. package.json's version is the release in
// the making; CHANGELOG.md's top entry says whether it is out:
//
//   ## 0.3.0 (2027-01-03)   released: the tarball is 0.3.0, and may be
//                           published
//   ## Unreleased           not yet: the tarball is 0.3.0-unreleased and its
//                           manifest is private, which npm refuses to
//                           publish; the entries below are older releases
//
// Anything else (another version on top, a version without its date, 0.3.0
// already released below "Unreleased") is a problem to mend first.
const fs = require('fs');
const path = require('path');

const UNRELEASED = 'Unreleased';
const PRERELEASE = 'unreleased';
const RELEASED = /^(\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?) \((\d{4}-\d{2}-\d{2})\)$/;

// The label of the tree whose package.json and CHANGELOG.md texts are given:
// { version, label, released, problems }, problems empty when it can be
// packed.
function labelOf(manifestText, changelogText) {
  const { version } = JSON.parse(manifestText);
  const entries = [...changelogText.matchAll(/^## (.*)$/gm)].map((m) => m[1].trim());
  const result = { version, label: version, released: false, problems: [] };
  const top = entries[0];
  if (top === UNRELEASED) {
    const out = entries.slice(1).find((entry) => (RELEASED.exec(entry) || [])[1] === version);
    if (out) {
      result.problems.push(`CHANGELOG.md: ${version} is out already ("${out}"): ` +
        'raise the version in package.json for what "Unreleased" lists');
    }
    result.label = `${version}-${PRERELEASE}`;
    return result;
  }
  const m = RELEASED.exec(top || '');
  if (m && m[1] === version) {
    result.released = true;
    return result;
  }
  result.problems.push(top === undefined ? 'CHANGELOG.md has no entry'
    : top.startsWith(version) ? `CHANGELOG.md: the top entry "${top}" is not "${version} (YYYY-MM-DD)"`
      : `CHANGELOG.md: the top entry is "${top}", not ${version} or "${UNRELEASED}"`);
  return result;
}

// The label of the tree at `dir`.
function releaseLabel(dir) {
  return labelOf(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'),
    fs.readFileSync(path.join(dir, 'CHANGELOG.md'), 'utf8'));
}

// The package.json a tarball of the tree carries: the tree's own for a
// release, else the same with the label as its version and marked private.
function packedManifest(manifestText, { label, released }) {
  if (released) return manifestText;
  const manifest = JSON.parse(manifestText);
  const packed = {};
  for (const [key, value] of Object.entries(manifest)) {
    packed[key] = key === 'version' ? label : value;
    if (key === 'version') packed.private = true;
  }
  return `${JSON.stringify(packed, null, 2)}\n`;
}

// The file npm pack names the tarball of `name` at `label`.
const tarballName = (name, label) => `${name.replace(/^@/, '').replace(/\//, '-')}-${label}.tgz`;

module.exports = { labelOf, releaseLabel, packedManifest, tarballName };
