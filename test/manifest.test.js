'use strict';
// The package.json that users install is the repository's without what only
// contributors need, and nothing in it can make npm refuse or build.
const assert = require('assert');
const { execFile } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { test } = require('node:test');

const { scratch, skipIf } = require('./fixtures');

const repository = require('../package.json');
const { publishManifest, manifestProblems } = require('../scripts/lib/manifest');

test('the published manifest drops the scripts, the devDependencies and "private" and keeps the rest', () => {
  const published = publishManifest(repository);
  const { scripts, devDependencies, private: contributorsOnly, ...rest } = repository;
  assert.ok(scripts.prepare && Object.keys(devDependencies).length > 0 && contributorsOnly === true);
  assert.deepStrictEqual(published, rest);
  assert.deepStrictEqual(manifestProblems(published), []);
  assert.deepStrictEqual(published.peerDependencies, { '@types/node': '*' });
  assert.deepStrictEqual(published.peerDependenciesMeta, { '@types/node': { optional: true } });
  for (const field of ['os', 'cpu', 'libc', 'dependencies', 'optionalDependencies']) {
    assert.ok(!(field in published), field);
  }
});

test('a manifest that would make npm refuse, run or fetch something is refused', () => {
  const base = publishManifest(repository);
  const cases = [
    [{ os: ['linux', 'win32'] }, 'has "os", so npm refuses dependents elsewhere'],
    [{ cpu: ['x64'] }, 'has "cpu", so npm refuses dependents elsewhere'],
    [{ libc: ['glibc'] }, 'has "libc", so npm refuses dependents elsewhere'],
    [{ scripts: { prepare: 'node scripts/build.js' } }, 'has scripts (prepare)'],
    [{ devDependencies: {} }, 'has devDependencies'],
    [{ private: true }, 'has "private", so npm refuses to publish it'],
    [{ dependencies: { 'node-api-headers': '1.9.0' } }, 'has dependencies'],
    [{ optionalDependencies: { x: '1' } }, 'has optionalDependencies'],
    [{ peerDependencies: { x: '*' }, peerDependenciesMeta: {} }, 'has the peer dependency x, not optional'],
    [{ peerDependencies: { '@types/node': '>=20' } },
      'has the peer dependency @types/node with the range >=20, not *'],
    [{ gypfile: true }, 'would be built with node-gyp'],
  ];
  for (const [extra, problem] of cases) {
    assert.deepStrictEqual(manifestProblems({ ...base, ...extra }), [problem]);
  }
  assert.deepStrictEqual(manifestProblems(base, ['binding.gyp']), ['would be built with node-gyp']);
  assert.deepStrictEqual(manifestProblems({ ...base, scripts: {}, dependencies: {} }), []);
});

// npm itself, in a copy of the repository's manifest and npm configuration,
// with scripts off so that the prepack guard cannot help: pack writes no
// tarball, and publish, against a registry on this machine that would take
// it, refuses before it sends the package.
test(...skipIf(process.platform === 'win32' && 'npm runs on the Linux side',
  'npm pack and npm publish refuse the repository\'s manifest, even with --ignore-scripts'), async (t) => {
  const root = path.join(__dirname, '..');
  const dir = scratch(t);
  for (const name of ['package.json', '.npmrc', 'index.js', 'loader.js']) {
    fs.cpSync(path.join(root, name), path.join(dir, name), { recursive: true });
  }
  const received = [];
  const registry = http.createServer((req, res) => {
    received.push(`${req.method} ${req.url}`);
    req.resume();
    req.on('end', () => {
      res.writeHead(req.method === 'GET' ? 404 : 200, { 'content-type': 'application/json' });
      res.end(req.method === 'GET' ? '{"error":"not found"}' : '{}');
    });
  });
  await new Promise((resolve) => registry.listen(0, '127.0.0.1', resolve));
  t.after(() => registry.close());
  const url = `http://127.0.0.1:${registry.address().port}/`;
  const userconfig = path.join(dir, 'user.npmrc');
  fs.writeFileSync(userconfig, `//127.0.0.1:${registry.address().port}/:_authToken=not-a-real-token\n`);
  const env = { ...process.env, npm_config_registry: url, npm_config_userconfig: userconfig,
    npm_config_update_notifier: 'false', npm_config_audit: 'false', npm_config_fund: 'false' };
  for (const key of Object.keys(env)) if (/^npm_(command|lifecycle|package)_/.test(key)) delete env[key];
  const npm = (args) => new Promise((resolve) => {
    execFile('npm', args, { cwd: dir, env, encoding: 'utf8', timeout: 60000 },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, out: stdout + stderr }));
  });

  const packed = await npm(['pack', '--ignore-scripts']);
  assert.notStrictEqual(packed.status, 0, packed.out);
  assert.match(packed.out, /not-here--the-release-is-packed-by-npm-run-pack/);
  assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tgz')), []);

  const published = await npm(['publish', '--ignore-scripts']);
  assert.notStrictEqual(published.status, 0, published.out);
  assert.match(published.out, /EPRIVATE/);
  assert.deepStrictEqual(received.filter((r) => !r.startsWith('GET ')), [], 'npm sent the package');
});
