'use strict';
// The release tarball in a TypeScript project, under `strict` with module
// nodenext: the README's TypeScript examples compile as .mts and .cts
// against the installed types and run; the types refuse what throws at run
// time (read handed to map, which passes three arguments); and they need
// @types/node, as the README says.
//
//   npm run pack && npm run test:package
//
// VOSKEL_TARBALL names another tarball.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { before, test } = require('node:test');

const root = path.join(__dirname, '..', '..');
const { releaseLabel, tarballName } = require('../../scripts/shared/release-label');

const tarball = path.resolve(process.env.VOSKEL_TARBALL || path.join(root, tarballName('voskel-reader', releaseLabel(root).label)));
if (!fs.existsSync(tarball)) throw new Error(`${tarball} not found: run npm run pack first`);
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-typescript-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// The README's TypeScript examples that use the package: one with
// `import ... = require(...)` is CommonJS (.cts), the others ES modules (.mts).
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const examples = [...readme.matchAll(/^```ts\n([^]*?)^```$/gm)].map((m) => m[1])
  .filter((code) => /'voskel-reader'/.test(code))
  .map((code) => ({ code, ext: /^import \w+ = require\(/m.test(code) ? 'cts' : 'mts' }));

const COMPILER_OPTIONS = { strict: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022' };

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', timeout: 120000, ...options });
  assert.ifError(result.error);
  return result;
}

// Compiles `files` (name: source) in `dir` and returns tsc's result with
// the codes of its errors per file.
function compile(dir, files, compilerOptions) {
  for (const [name, code] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), code);
  fs.writeFileSync(path.join(dir, 'tsconfig.json'),
    JSON.stringify({ compilerOptions: { ...COMPILER_OPTIONS, ...compilerOptions }, files: Object.keys(files) }));
  const result = run(process.execPath, [tsc, '-p', dir], { cwd: dir });
  const errors = {};
  for (const [, file, code] of result.stdout.matchAll(/^(\S+?)\(\d+,\d+\): error (TS\d+)/gm)) {
    (errors[file] ||= []).push(code);
  }
  return { ...result, errors };
}

let dir;
before(() => {
  dir = path.join(work, 'typescript-consumer');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({ name: 'typescript-consumer', private: true })}\n`);
  const install = run('npm', ['install', '--no-audit', '--no-fund', tarball],
    { cwd: dir, env: { ...process.env, npm_config_update_notifier: 'false' } });
  assert.strictEqual(install.status, 0, install.stdout + install.stderr);
  // npm installs no optional peer: the project brings @types/node itself.
  const types = path.join(dir, 'node_modules', '@types');
  assert.ok(!fs.existsSync(types), 'npm installed @types');
  fs.mkdirSync(types);
  fs.symlinkSync(path.join(root, 'node_modules', '@types', 'node'), path.join(types, 'node'));
});

test('the README\'s TypeScript examples compile under strict as .mts and .cts and run', () => {
  assert.deepStrictEqual(examples.map((e) => e.ext).sort(), ['cts', 'mts'], 'an example of each kind');
  const files = Object.fromEntries(examples.map(({ code, ext }, i) => [`example-${i}.${ext}`, code]));
  const tscRun = compile(dir, files, {});
  assert.strictEqual(tscRun.status, 0, tscRun.stdout);
  for (const name of Object.keys(files)) {
    const emitted = name.replace(/\.(m|c)ts$/, '.$1js');
    const result = run(process.execPath, [emitted], { cwd: dir });
    assert.strictEqual(result.status, 0, `${name}\n${result.stdout}${result.stderr}`);
    assert.strictEqual(result.stderr, '', name);
    assert.notStrictEqual(result.stdout, '', name);
  }
});

// Each case is a file of its own: the errors tsc must report in it, [] when
// it must compile.
test('the types refuse read handed to map, and a wrong argument, and accept the arrow form', () => {
  const esm = examples.find((e) => e.ext === 'mts').code;
  const arrow = 'names.map((name) => read(name))';
  assert.ok(esm.includes(arrow), 'the README\'s ES module example maps with the arrow form');
  const cases = {
    // The README's example as a user would shorten it.
    'readme-map-read.mts': [esm.replace(arrow, 'names.map(read)'), ['TS2345']],
    'map-arrow.mts': [`import { read } from 'voskel-reader';
export const all = Promise.all(['a', 'b'].map((f) => read(f)));
`, []],
    'map-read.cts': [`import voskel = require('voskel-reader');
export = ['a', 'b'].map(voskel.read);
`, ['TS2345']],
    // A callback given one argument stays fine.
    'then-read.mts': [`import { read } from 'voskel-reader';
export const content: Promise<Buffer> = Promise.resolve('a').then(read);
`, []],
    'number.mts': [`import { read } from 'voskel-reader';
void read(42);
`, ['TS2345']],
    'two-strings.mts': [`import { read } from 'voskel-reader';
void read('a', 'b');
`, ['TS2345']],
    'none.mts': [`import { read } from 'voskel-reader';
void read();
`, ['TS2555']],
    'error-types.mts': [`import voskel, { read, type VoskelError, type VoskelErrorCode } from 'voskel-reader';
const same: typeof read = voskel.read;
try {
  await same('missing.txt');
} catch (err) {
  const coded = err as VoskelError;
  const message: VoskelErrorCode = coded.message;
  const code: 'ENOENT' | undefined = coded.code;
  console.log(message, code);
}
`, []],
    'no-such-export.cts': [`import voskel = require('voskel-reader');
voskel.readSync('plain.txt');
`, ['TS2339']],
  };
  const { errors, stdout } = compile(dir, Object.fromEntries(Object.entries(cases).map(([n, [code]]) => [n, code])),
    { noEmit: true });
  for (const [name, [, expected]] of Object.entries(cases)) {
    assert.deepStrictEqual(errors[name] || [], expected, `${name}\n${stdout}`);
  }
});

test('without @types/node, tsc says the types need it', () => {
  const bare = path.join(work, 'bare');
  fs.mkdirSync(path.join(bare, 'node_modules'), { recursive: true });
  fs.cpSync(path.join(dir, 'node_modules', 'voskel-reader'), path.join(bare, 'node_modules', 'voskel-reader'),
    { recursive: true });
  fs.writeFileSync(path.join(bare, 'package.json'), '{ "name": "bare", "private": true }\n');
  const { status, stdout } = compile(bare, { 'use.mts': `import { read } from 'voskel-reader';
void read('a');
` }, { noEmit: true });
  assert.notStrictEqual(status, 0, stdout);
  assert.match(stdout, /index\.d\.ts.*error TS2688: Cannot find type definition file for 'node'/);
});
