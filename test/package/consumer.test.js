'use strict';
// The release tarball installed as users install it, into fresh projects:
// on Linux with no compiler, CMake or make on PATH; for a musl system with
// npm's --libc flag, run by Bun built for musl; and for Windows with npm's
// --os/--cpu flags, run by the real node.exe of each architecture under
// Wine.
//
//   npm run pack && npm run test:package
//
// VOSKEL_TARBALL names another tarball. Needs only the tarball and, for the
// musl project, Debian's musl (see scripts/lib/musl.js) and, for the
// Windows project, what `npm run test:win32` needs.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { before, describe, test } = require('node:test');

const root = path.join(__dirname, '..', '..');
const { version } = require('../../package.json');
const { TARGETS, RUNTIMES, targetFor } = require('../../targets');
const { strippedProblems } = require('../../scripts/lib/modules');
const musl = require('../../scripts/lib/musl');
const { skipIf } = require('../fixtures');

const tarball = path.resolve(process.env.VOSKEL_TARBALL || path.join(root, `voskel-reader-${version}.tgz`));
if (!fs.existsSync(tarball)) throw new Error(`${tarball} not found: run npm run pack first`);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-consumer-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000, ...options });
  assert.ifError(result.error);
  assert.strictEqual(result.status, 0, `${cmd} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result;
}

// A PATH holding node and npm, and nothing that could build.
function bareBin() {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const npmCli = fs.realpathSync(run('sh', ['-c', 'command -v npm']).stdout.trim());
  fs.symlinkSync(npmCli, path.join(bin, 'npm'));
  return bin;
}

function project(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({ name, private: true })}\n`);
  return dir;
}

function writeFiles(dir, files) {
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);
}

// What npm must not say when it installs the tarball.
function assertQuietInstall({ stdout, stderr }) {
  assert.doesNotMatch(stdout + stderr, /install.scripts|EBADPLATFORM|EBADENGINE|gyp/i, stdout + stderr);
}

// A script that reads a file, a missing file and a directory through the
// package, by require and by import, and prints what it got as JSON.
const USE = `'use strict';
const { read } = require('voskel-reader');
const outcome = (promise) => promise.then((b) => ({ content: b.toString() }),
  (err) => ({ message: err.message, code: err.code }));
(async () => {
  const esm = await import('voskel-reader');
  const [file, missing, dir] = process.argv.slice(2);
  process.stdout.write(JSON.stringify({
    esm: esm.read === read && esm.default.read === read,
    version: require('voskel-reader/package.json').version,
    file: await outcome(read(file)),
    missing: await outcome(read(missing)),
    dir: await outcome(read(dir)),
  }));
})();
`;

// A fresh project where npm installs the tarball with `flags`, holding the
// USE script, a plain file of `content`, a directory, and `which.cjs`, which
// prints what the runtime loaded.
function consumer(name, flags, content, which) {
  const dir = project(name);
  assertQuietInstall(run('npm', ['install', '--no-audit', '--no-fund', ...flags, tarball],
    { cwd: dir, env: { ...process.env, npm_config_update_notifier: 'false' } }));
  writeFiles(dir, { 'use.cjs': USE, 'plain.txt': content, 'which.cjs': which });
  fs.mkdirSync(path.join(dir, 'a-directory'));
  return dir;
}

function assertUse(stdout, fileContent) {
  assert.deepStrictEqual(JSON.parse(stdout), {
    esm: true,
    version,
    file: { content: fileContent },
    missing: { message: 'VOSKEL_FILE_OPEN_FAILED', code: 'ENOENT' },
    dir: { message: 'VOSKEL_FILE_OPEN_FAILED' },
  });
}

test('the packed manifest names no platform, runs nothing at install and needs nothing', () => {
  const packed = run('tar', ['-xzOf', tarball, 'package/package.json']).stdout;
  // One manifest: the repository's, as it is.
  assert.strictEqual(packed, fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const manifest = JSON.parse(packed);
  for (const field of ['os', 'cpu', 'libc', 'dependencies', 'optionalDependencies', 'gypfile', 'private']) {
    assert.ok(!(field in manifest), `package.json has ${field}`);
  }
  for (const script of ['preinstall', 'install', 'postinstall', 'prepare', 'prepack']) {
    assert.ok(!(script in manifest.scripts), `package.json has the script ${script}`);
  }
  // The types name Node's Buffer: TypeScript projects bring @types/node, npm
  // installs nothing for an optional peer.
  assert.deepStrictEqual(manifest.peerDependencies, { '@types/node': '*' });
  assert.deepStrictEqual(manifest.peerDependenciesMeta, { '@types/node': { optional: true } });
  assert.strictEqual(manifest.type, 'commonjs');
  assert.strictEqual(manifest.license, 'MIT');
  assert.deepStrictEqual(manifest.exports,
    { '.': { types: './index.d.ts', default: './index.js' }, './package.json': './package.json' });
  assert.ok(!('bin' in manifest), 'package.json has bin: the package is the read function');

  const files = run('tar', ['-tzf', tarball]).stdout.trim().split('\n').sort();
  for (const name of ['LICENSE', 'CHANGELOG.md', 'README.md', 'SECURITY.md', 'bench/RESULTS.md',
    'index.js', 'index.d.ts', 'loader.js', 'fallback.js', 'targets.js', ...TARGETS.map((t) => t.file)]) {
    assert.ok(files.includes(`package/${name}`), `the tarball lacks ${name}`);
  }
  // What only a maintainer reads stays in the repository.
  assert.ok(!files.some((f) => /binding\.gyp|CMakeLists|CONTRIBUTING|scripts\//.test(f)), files.join('\n'));

  const unpacked = fs.mkdtempSync(path.join(work, 'unpacked-'));
  run('tar', ['-xzf', tarball, '-C', unpacked]);
  for (const target of TARGETS) {
    assert.deepStrictEqual(strippedProblems(target, path.join(unpacked, 'package', target.file)), [], target.file);
  }
});

describe('a Linux project that installs the tarball', () => {
  let dir;
  let env;
  const content = 'plain file\n';
  before(() => {
    const bin = bareBin();
    env = { ...process.env, PATH: bin, npm_config_update_notifier: 'false' };
    for (const tool of ['cc', 'gcc', 'g++', 'c++', 'clang', 'cmake', 'make', 'ld']) {
      assert.ok(!fs.existsSync(path.join(bin, tool)), tool);
    }
    dir = project('linux-consumer');
    assertQuietInstall(run('npm', ['install', '--no-audit', '--no-fund', tarball], { cwd: dir, env }));
    writeFiles(dir, { 'use.cjs': USE, 'plain.txt': content });
    fs.mkdirSync(path.join(dir, 'a-directory'));
  });

  test('requires and imports it and reads through it', () => {
    assertUse(run('node', ['use.cjs', 'plain.txt', 'missing.txt', 'a-directory'], { cwd: dir, env }).stdout,
      content);
  });

  test('its loader says there is no module for a platform it lacks', () => {
    const loader = path.join(dir, 'node_modules', 'voskel-reader', 'loader.js');
    const probe = `const { loadBinding } = require(${JSON.stringify(loader)});
try { loadBinding({ platform: 'win32', arch: 'ia32', dir: '.' }); } catch (err) { console.log(err.code, err.message); }`;
    assert.match(run('node', ['-e', probe], { cwd: dir, env }).stdout, new RegExp('^VOSKEL_UNSUPPORTED_PLATFORM ' +
      'voskel-reader: there is no native module for win32-ia32; supported platforms: '));
  });
});

const noMusl = (process.platform !== 'linux' || process.arch !== 'x64') ? 'the musl runtime is run on Linux x64'
  : !fs.existsSync(musl.ARCHES.x64.loader) && 'musl is not installed (musl-tools)';
describe(...skipIf(noMusl, 'a musl project that installs the tarball, run by Bun built for musl'), () => {
  test('requires and imports it and reads through the musl module', () => {
    const content = 'plain file\n';
    // The module file the process has mapped once the package is loaded.
    const dir = consumer('musl-consumer', ['--libc=musl'], content, `require('voskel-reader');
const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
console.log([...new Set(maps.match(/[^/\\s]+\\.node$/gm))].join());
`);
    const bun = musl.bunCommand('x64', RUNTIMES.bun, work);
    const options = { cwd: dir, env: { ...bun.env, npm_config_update_notifier: 'false' } };

    assert.strictEqual(run(bun.file, ['which.cjs'], options).stdout, `${targetFor('linux', 'x64', 'musl').file}\n`);
    assertUse(run(bun.file, ['use.cjs', 'plain.txt', 'missing.txt', 'a-directory'], options).stdout, content);
  });
});

// Each Windows module in the node.exe of its architecture (arm64 through
// qemu), which must load that module and no other.
describe(...skipIf(process.platform !== 'linux' && 'Wine runs on Linux',
  'a Windows project that installs the tarball, run by node.exe under Wine'), () => {
  for (const { arch, file } of TARGETS.filter((t) => t.platform === 'win32')) {
    test(`requires and imports it and reads through ${file} in node.exe for ${arch}`, () => {
      const { prepare, runNodeExe } = require('../../scripts/lib/win32');
      const content = 'plain file\r\n';
      // node.exe's architecture and the module files it has loaded.
      const dir = consumer(`win32-${arch}-consumer`, ['--os=win32', `--cpu=${arch}`], content,
        `require('voskel-reader');
const loaded = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
console.log(process.arch, loaded.map((f) => require('path').basename(f)).join());
`);
      const nodeExe = prepare(undefined, arch);

      const which = runNodeExe(nodeExe, ['which.cjs'], { cwd: dir, timeout: 120000 });
      assert.strictEqual(which.status, 0, which.stdout + which.stderr);
      assert.strictEqual(which.stdout.trim(), `${arch} ${file}`);
      const args = ['use.cjs', 'plain.txt', 'missing.txt', 'a-directory'];
      const use = runNodeExe(nodeExe, args, { cwd: dir, timeout: 120000 });
      assert.strictEqual(use.status, 0, use.stdout + use.stderr);
      assertUse(use.stdout, content);
    });
  }
});
