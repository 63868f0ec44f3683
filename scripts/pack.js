#!/usr/bin/env node
// Writes the release tarball voskel-reader-<version>.tgz into the package
// root: builds every module (Linux x64 and arm64 for glibc and for musl,
// Windows x64), checks each one's tables, stages the package's files with
// the published manifest (no scripts, no devDependencies), packs it with
// npm, and checks what the tarball holds. Fails, naming the file, when a
// module is missing or fails its check; no tarball is left then. The staged
// modules are stripped; the ones in the package root keep their symbols.
//
//   node scripts/pack.js            (npm run pack)
//   node scripts/pack.js --prepack  (the repository's prepack: refuses npm
//                                    pack and npm publish there, which would
//                                    ship the contributors' manifest)
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { moduleName, moduleProblems, strippedProblems, stripModule } = require('./lib/modules');
const { publishManifest, manifestProblems } = require('./lib/manifest');

const root = path.resolve(__dirname, '..');
const stage = path.join(root, 'build', 'pack', 'package');

// Each module and how scripts/build.js makes it on Linux x64.
const BUILDS = [
  ['linux-x64', []],
  ['win32-x64', ['--target', 'win32']],
  ['linux-arm64', ['--target', 'linux-arm64']],
  ['linux-x64-musl', ['--target', 'linux-x64-musl']],
  ['linux-arm64-musl', ['--target', 'linux-arm64-musl']],
];

function fail(lines) {
  console.error(['pack: no tarball written:', ...[].concat(lines).map((l) => `  ${l}`)].join('\n'));
  process.exit(1);
}

// npm runs prepack before the script "pack" too; only its own pack and
// publish commands are refused.
if (process.argv[2] === '--prepack') {
  if (process.env.npm_command === 'run' || process.env.npm_command === 'run-script') process.exit(0);
  console.error('pack: npm pack and npm publish in the repository would ship its package.json ' +
    'with the prepare script and the devDependencies; run "npm run pack", then publish the ' +
    'tarball it writes (npm publish voskel-reader-<version>.tgz)');
  process.exit(1);
}

function buildModules() {
  if (`${process.platform}-${process.arch}` !== 'linux-x64') {
    fail(`the release is packed on Linux x64, not ${process.platform}-${process.arch}`);
  }
  const problems = [];
  for (const [target, args] of BUILDS) {
    console.log(`pack: building ${moduleName(target)}`);
    const built = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), ...args],
      { cwd: root, stdio: 'inherit' });
    const file = path.join(root, moduleName(target));
    if (built.status !== 0) {
      problems.push(`${moduleName(target)}: not built (node scripts/build.js ${args.join(' ')} ` +
        `exited with ${built.status ?? built.signal})`);
    } else {
      problems.push(...moduleProblems(target, file).map((p) => `${moduleName(target)}: ${p}`));
    }
  }
  if (problems.length > 0) fail(problems);
}

// The package's files, as the manifest lists them, plus what npm always
// ships; returns their paths relative to the stage, sorted.
function stageFiles(manifest) {
  fs.rmSync(stage, { recursive: true, force: true });
  fs.mkdirSync(stage, { recursive: true });
  for (const entry of [...manifest.files, 'README.md', 'LICENSE']) {
    const from = path.join(root, entry);
    if (!fs.existsSync(from)) fail(`${entry}: missing`);
    fs.cpSync(from, path.join(stage, entry), { recursive: true });
  }
  fs.writeFileSync(path.join(stage, 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  return listFiles(stage);
}

// Users get the modules without debug sections and symbol tables.
function stripStaged() {
  const problems = [];
  for (const [target] of BUILDS) {
    const file = path.join(stage, moduleName(target));
    const failed = stripModule(target, file);
    problems.push(...(failed ? [failed] : strippedProblems(target, file)).map((p) => `${moduleName(target)}: ${p}`));
  }
  if (problems.length > 0) fail(problems);
}

function listFiles(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = prefix + entry.name;
    return entry.isDirectory() ? listFiles(path.join(dir, entry.name), `${rel}/`) : [rel];
  }).sort();
}

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', ...options });
  if (result.error || result.status !== 0) {
    fail(`${cmd} ${args.join(' ')}: ${result.error ? result.error.message : result.stderr}`);
  }
  return result.stdout;
}

// What the tarball itself holds: the staged files, a manifest fit to
// publish, and modules that pass their checks.
function tarballProblems(tarball, expectedFiles) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-pack-'));
  try {
    run('tar', ['-xzf', tarball, '-C', dir]);
    const unpacked = path.join(dir, 'package');
    const files = listFiles(unpacked);
    const problems = [];
    if (files.join('\n') !== expectedFiles.join('\n')) {
      problems.push(`holds ${files.join(', ')}; expected ${expectedFiles.join(', ')}`);
    }
    const manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'package.json'), 'utf8'));
    problems.push(...manifestProblems(manifest, files).map((p) => `package.json: ${p}`));
    for (const [target] of BUILDS) {
      const file = path.join(unpacked, moduleName(target));
      problems.push(...[...moduleProblems(target, file), ...strippedProblems(target, file)]
        .map((p) => `${moduleName(target)}: ${p}`));
    }
    return problems;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function main() {
  buildModules();
  const manifest = publishManifest(JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')));
  const problems = manifestProblems(manifest).map((p) => `package.json: ${p}`);
  if (problems.length > 0) fail(problems);
  const expectedFiles = stageFiles(manifest);
  stripStaged();

  const packed = JSON.parse(run('npm', ['pack', stage, '--pack-destination', root, '--json'],
    { cwd: root }));
  const tarball = path.join(root, packed[0].filename);
  const found = tarballProblems(tarball, expectedFiles);
  if (found.length > 0) {
    fs.rmSync(tarball, { force: true });
    fail(found.map((p) => `${path.basename(tarball)}: ${p}`));
  }
  console.log(`pack: wrote ${path.basename(tarball)} (${packed[0].size} bytes, ` +
    `${packed[0].entryCount} files)`);
  for (const { path: file, size } of packed[0].files) console.log(`  ${file}  ${size}`);
}

main();
