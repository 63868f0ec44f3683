#!/usr/bin/env node
// Writes the release tarball voskel-reader-<version>.tgz into the package
// root (npm run pack): builds every module of targets.js, packs the package
// with npm pack as package.json's "files" says, then checks what the tarball
// holds: each module present, built for its target and stripped, and a
// CHANGELOG whose top entry is its version (below "Unreleased", but for a
// publish). Fails, naming the file, when one is not; no tarball is left
// then. Prints each module's size and SHA-256, and the tarball's, so that
// two packs can be compared and the figures in the docs need not be copied
// from one run.
//
//   node scripts/release/pack.js             (npm run pack)
//   node scripts/release/pack.js --publish   (prepublishOnly: npm publish in the
//                                     repository packs it itself; this builds
//                                     and checks what it will pack)
'use strict';
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { TARGETS } = require('../../targets');
const { moduleProblems, strippedProblems } = require('../shared/module-files');

const root = path.resolve(__dirname, '..', '..');
const publishing = process.argv[2] === '--publish';

function fail(lines) {
  const what = publishing ? 'pack: not fit to publish:' : 'pack: no tarball written:';
  console.error([what, ...[].concat(lines).map((l) => `  ${l}`)].join('\n'));
  process.exit(1);
}

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', cwd: root, ...options });
  if (result.error || result.status !== 0) {
    fail(`${cmd} ${args.join(' ')}: ${result.error ? result.error.message : `exited with ${result.status}`}` +
      `${result.stderr ? `\n${result.stderr}` : ''}`);
  }
  return result.stdout;
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// The tarball says its version in package.json; its CHANGELOG's top entry
// must be that version, listing what the tarball holds. Between releases an
// "Unreleased" entry above it gathers the changes to come; a pack for
// testing allows it, a publish does not, since what it lists is not in any
// version yet.
function changelogProblems(dir) {
  const { version } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  const entries = [...fs.readFileSync(path.join(dir, 'CHANGELOG.md'), 'utf8').matchAll(/^## (.*)$/gm)].map((m) => m[1]);
  if (publishing && entries[0] === 'Unreleased') {
    return [`CHANGELOG.md: the top entry is "Unreleased": name it ${version} (date) to publish`];
  }
  const top = entries[0] === 'Unreleased' ? entries[1] : entries[0];
  return top && top.startsWith(`${version} (`) ? []
    : [`CHANGELOG.md: the top entry is "${top || 'missing'}", not ${version}`];
}

// What is wrong with the modules the unpacked tarball at `dir` holds.
function shippedProblems(dir) {
  return TARGETS.flatMap((target) => {
    const file = path.join(dir, target.file);
    const problems = moduleProblems(target, file);
    if (fs.existsSync(file)) problems.push(...strippedProblems(target, file));
    // A problem that names the file already says which module it is.
    return problems.map((p) => (p.startsWith(target.file) ? p : `${target.file}: ${p}`));
  });
}

function main() {
  // The cross toolchains are Debian's for Linux x64.
  if (`${process.platform}-${process.arch}` !== 'linux-x64') {
    fail(`the release is packed on Linux x64, not ${process.platform}-${process.arch}`);
  }
  run(process.execPath, [path.join(__dirname, 'build.js'), '--all'], { stdio: 'inherit' });
  if (publishing) {
    const problems = [...changelogProblems(root), ...shippedProblems(root)];
    if (problems.length > 0) fail(problems);
    return;
  }

  const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', root]));
  const tarball = path.join(root, packed.filename);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-pack-'));
  let problems;
  let modules;
  try {
    run('tar', ['-xzf', tarball, '-C', dir]);
    const unpacked = path.join(dir, 'package');
    problems = [...changelogProblems(unpacked), ...shippedProblems(unpacked)];
    if (problems.length === 0) {
      modules = TARGETS.map(({ file }) => {
        const shipped = path.join(unpacked, file);
        return `  ${file}  ${fs.statSync(shipped).size} bytes  sha256 ${sha256(shipped)}`;
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (problems.length > 0) {
    fs.rmSync(tarball, { force: true });
    fail(problems);
  }

  console.log(`pack: wrote ${packed.filename}: ${packed.size} bytes, ${packed.entryCount} files, ` +
    `sha256 ${sha256(tarball)}`);
  console.log(modules.join('\n'));
}

main();
