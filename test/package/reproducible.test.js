'use strict';
// The release can be rebuilt bit for bit: `npm run pack` in two copies of the
// repository at paths of different lengths, one after the other, writes the
// same tarball. A copy holds what a clone of the work tree would (the files
// git tracks or would add, as they are now), set up with `npm ci`.
//
//   npm run test:package
//
// Needs what `npm run pack` needs (the cross toolchains) and git.
const assert = require('assert');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test } = require('node:test');

const { skipIf } = require('../fixtures');

const root = path.join(__dirname, '..', '..');
const { releaseLabel, tarballName } = require('../../scripts/shared/release-label');

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, timeout: 600000, ...options });
  assert.ifError(result.error);
  assert.strictEqual(result.status, 0, `${cmd} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

function copyWorkTree(dest) {
  const listed = run('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: root });
  for (const name of listed.split('\0').filter(Boolean)) {
    const from = path.join(root, name);
    if (!fs.existsSync(from)) continue; // deleted, not yet committed
    fs.mkdirSync(path.dirname(path.join(dest, name)), { recursive: true });
    fs.copyFileSync(from, path.join(dest, name));
  }
}

// Each entry of the tarball and the SHA-256 of its content, to name what
// differs.
function entries(tarball, dir) {
  fs.mkdirSync(dir);
  run('tar', ['-xzf', tarball, '-C', dir]);
  const list = (at, prefix) => fs.readdirSync(at, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? list(path.join(at, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]));
  return Object.fromEntries(list(dir, '').sort().map((name) => [name,
    crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, name))).digest('hex')]));
}

test(...skipIf((process.platform !== 'linux' || process.arch !== 'x64') && 'the release is packed on Linux x64',
  'two packs from two clone paths give the same tarball, byte for byte'), (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-rebuild-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const clones = [path.join(work, 'a'), path.join(work, 'a-longer-path', 'to', 'voskel-reader')];
  const env = { ...process.env, npm_config_update_notifier: 'false' };
  for (const key of Object.keys(env)) if (/^npm_(command|lifecycle|package)_/.test(key)) delete env[key];
  const tarballs = clones.map((clone) => {
    copyWorkTree(clone);
    run('npm', ['ci', '--no-audit', '--no-fund', '--prefer-offline'], { cwd: clone, env });
    run('npm', ['run', 'pack'], { cwd: clone, env });
    return path.join(clone, tarballName('voskel-reader', releaseLabel(clone).label));
  });

  const [first, second] = tarballs.map((tarball) => fs.readFileSync(tarball));
  if (!first.equals(second)) {
    const [a, b] = tarballs.map((tarball, i) => entries(tarball, path.join(work, `unpacked-${i}`)));
    const differ = [...new Set([...Object.keys(a), ...Object.keys(b)])].filter((name) => a[name] !== b[name]);
    assert.fail(`the tarballs differ${differ.length > 0 ? ` in ${differ.join(', ')}` : ' (in their headers)'}`);
  }
});
