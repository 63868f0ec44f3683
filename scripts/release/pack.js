#!/usr/bin/env node
// Writes the release tarball voskel-reader-<label>.tgz into the package root
// (npm run pack): builds every module of targets.js, packs the package with
// npm pack as package.json's "files" says, then checks what the tarball
// holds: each module present, built for its target and stripped, and the
// manifest of its label. The label is the version when CHANGELOG.md's top
// entry is that version with its date, and <version>-unreleased, in a
// manifest marked private, when it is "Unreleased" (see
// scripts/shared/release-label.js). Fails, naming the file, when one is not
// as it should be; no tarball is left then. Prints each module's size and
// SHA-256, and the tarball's, so that two packs can be compared and the
// figures in the docs need not be copied from one run.
//
//   node scripts/release/pack.js             (npm run pack)
//   node scripts/release/pack.js --publish   (prepublishOnly: npm publish in
//                                            the repository packs it itself;
//                                            this builds and checks what it
//                                            will pack, a release only)
'use strict';
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { TARGETS } = require('../../targets');
const { moduleProblems, strippedProblems } = require('../shared/module-files');
const { releaseLabel, packedManifest, tarballName } = require('../shared/release-label');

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

// npm pack of the tree as `manifestText` says it: in the root for a release,
// else in a copy of exactly what npm would pack from the root, with that
// manifest. Returns what npm pack reports.
function npmPack(manifestText) {
  if (manifestText === fs.readFileSync(path.join(root, 'package.json'), 'utf8')) {
    return JSON.parse(run('npm', ['pack', '--json', '--pack-destination', root]))[0];
  }
  const [listed] = JSON.parse(run('npm', ['pack', '--dry-run', '--json']));
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-stage-'));
  try {
    for (const { path: name } of listed.files) {
      fs.mkdirSync(path.dirname(path.join(stage, name)), { recursive: true });
      fs.copyFileSync(path.join(root, name), path.join(stage, name));
    }
    fs.writeFileSync(path.join(stage, 'package.json'), manifestText);
    return JSON.parse(run('npm', ['pack', '--json', '--pack-destination', root], { cwd: stage }))[0];
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

function main() {
  // The cross toolchains are Debian's for Linux x64.
  if (`${process.platform}-${process.arch}` !== 'linux-x64') {
    fail(`the release is packed on Linux x64, not ${process.platform}-${process.arch}`);
  }
  const label = releaseLabel(root);
  if (label.problems.length > 0) fail(label.problems);
  if (publishing && !label.released) {
    fail(`CHANGELOG.md: the top entry is "Unreleased": name it "${label.version} (YYYY-MM-DD)" to publish`);
  }
  run(process.execPath, [path.join(__dirname, 'build.js'), '--all'], { stdio: 'inherit' });
  if (publishing) {
    const problems = shippedProblems(root);
    if (problems.length > 0) fail(problems);
    return;
  }

  const manifestText = fs.readFileSync(path.join(root, 'package.json'), 'utf8');
  const expected = packedManifest(manifestText, label);
  const packed = npmPack(expected);
  const tarball = path.join(root, packed.filename);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-pack-'));
  let problems;
  let modules;
  try {
    run('tar', ['-xzf', tarball, '-C', dir]);
    const unpacked = path.join(dir, 'package');
    problems = shippedProblems(unpacked);
    if (packed.filename !== tarballName(packed.name, label.label)) {
      problems.push(`${packed.filename} is not labelled ${label.label}`);
    }
    if (fs.readFileSync(path.join(unpacked, 'package.json'), 'utf8') !== expected) {
      problems.push(`package.json: not the manifest of ${label.label}`);
    }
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
    `sha256 ${sha256(tarball)}${label.released ? '' : ` (not released: private, CHANGELOG.md says "Unreleased")`}`);
  console.log(modules.join('\n'));
}

main();
