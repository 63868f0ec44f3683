'use strict';
// The loader picks the module for the platform it is given, tells the C
// library from what the runtime says of itself, and says clearly, with a
// code, when there is no module.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { loadBinding, detectLibc, reportedLibc, runtimeFacts, SUPPORTED_TEXT } = require('../loader');
const musl = require('../scripts/lib/musl');
const { runtimePackage } = require('../scripts/lib/packages');
const { TARGETS, LIBC_MINIMUM, RUNTIMES, targetFor } = require('../targets');
const { inPrivateMounts, privateMountSkipReason, runNode, scratch, skipIf, writeFile } = require('./fixtures');

const root = path.join(__dirname, '..');

test('the supported list names every target of the table and each C library\'s minimum', () => {
  for (const { target } of TARGETS) assert.match(SUPPORTED_TEXT, new RegExp(`[ ,]${target}( |,|$)`), target);
  for (const [libc, version] of Object.entries(LIBC_MINIMUM)) {
    assert.ok(SUPPORTED_TEXT.includes(`with ${libc} ${version} or later`), libc);
  }
});

test('a platform without a module gets one Error naming it and the supported list', () => {
  const cases = [
    ['darwin', 'arm64', undefined, 'darwin-arm64 (macOS on arm64) yet'],
    ['darwin', 'x64', undefined, 'darwin-x64 (macOS on x64) yet'],
    ['win32', 'ia32', undefined, 'win32-ia32'],
    ['freebsd', 'x64', undefined, 'freebsd-x64'],
    ['linux', 'riscv64', 'musl', 'linux-riscv64 (C library: musl)'],
    ['linux', 'arm', 'glibc', 'linux-arm (C library: glibc)'],
    ['linux', 's390x', null, 'linux-s390x (C library: unknown)'],
    ['linux', 'x64', null, 'linux-x64 (C library: unknown)'],
  ];
  for (const [platform, arch, libc, what] of cases) {
    assert.throws(() => loadBinding({ platform, arch, libc, dir: root }), (err) => {
      assert.ok(err instanceof Error);
      assert.strictEqual(err.message, `voskel-reader: there is no native module for ${what}; ${SUPPORTED_TEXT}`);
      assert.strictEqual(err.code, 'VOSKEL_UNSUPPORTED_PLATFORM');
      return true;
    }, `${platform}-${arch} ${libc}`);
  }
});

test('a supported platform whose module file is missing names the file and the remedy', (t) => {
  const installed = scratch(t);
  const clone = scratch(t);
  fs.mkdirSync(path.join(clone, 'scripts'));
  fs.writeFileSync(path.join(clone, 'scripts', 'build.js'), '');
  const cases = [
    [installed, 'win32', 'x64', undefined, 'voskel-reader-win32-x64.node is missing; reinstall voskel-reader'],
    [installed, 'win32', 'arm64', undefined, 'voskel-reader-win32-arm64.node is missing; reinstall voskel-reader'],
    [installed, 'linux', 'arm64', 'glibc', 'voskel-reader-linux-arm64.node is missing; reinstall voskel-reader'],
    [installed, 'linux', 'x64', 'musl', 'voskel-reader-linux-x64-musl.node is missing; reinstall voskel-reader'],
    [installed, 'linux', 'arm64', 'musl', 'voskel-reader-linux-arm64-musl.node is missing; reinstall voskel-reader'],
    [clone, 'linux', 'x64', 'glibc', 'voskel-reader-linux-x64.node is missing; build it with "npm run build"'],
  ];
  for (const [dir, platform, arch, libc, message] of cases) {
    assert.throws(() => loadBinding({ platform, arch, libc, dir }),
      { message: `voskel-reader: ${message}`, code: 'VOSKEL_MODULE_MISSING' });
  }
});

test('this platform loads the package\'s module', () => {
  const binding = loadBinding({ platform: process.platform, arch: process.arch, dir: root });
  assert.strictEqual(typeof binding.read, 'function');
  assert.strictEqual(require('..').read, binding.read);
});

test('what the runtime reports of its C library', () => {
  const cases = [
    [{ report: { header: { platform: 'linux', glibcVersionRuntime: '2.36' } } }, 'glibc'],
    // Node.js and Bun built for musl: a Linux header without glibc's version.
    [{ report: { header: { platform: 'linux' } } }, 'musl'],
    // Deno's build decides over its report, which gives a glibc version of
    // its own.
    [{ build: { env: 'musl' }, report: { header: { platform: 'linux', glibcVersionRuntime: '2.38' } } }, 'musl'],
    [{ build: { env: 'gnu' }, report: { header: { platform: 'linux' } } }, 'glibc'],
    // What /proc shows mapped decides over the report, which is not made.
    [{ mapped: 'musl', report: { header: { platform: 'linux', glibcVersionRuntime: '2.36' } } }, 'musl'],
    [{ mapped: 'glibc', report: { header: { platform: 'linux' } } }, 'glibc'],
    [{ report: { header: {} } }, null],
    [{ report: {} }, null],
    [{}, null],
  ];
  for (const [facts, libc] of cases) assert.strictEqual(reportedLibc(facts), libc, JSON.stringify(facts));
  assert.strictEqual(detectLibc({}), 'glibc', 'nothing told');
});

// Two ways of telling agree: what /proc shows mapped, which the loader
// asks first, and what the runtime says of itself (Deno's build, else the
// report's header).
test(...skipIf(process.platform !== 'linux' && 'Linux only',
  'the C library /proc shows mapped is the one the runtime says it has'), () => {
  const said = globalThis.Deno ? reportedLibc({ build: Deno.build }) : reportedLibc({ report: process.report.getReport() });
  assert.ok(said, 'the runtime says nothing of its C library');
  assert.strictEqual(detectLibc(), said);
  if (!globalThis.Deno) assert.deepStrictEqual(runtimeFacts(), { mapped: said });
});

// Node.js makes its report only once every worker thread of the caller has
// answered, which a worker blocked in a synchronous call never does: here
// one waits in the open of a FIFO that has no writer until the require is
// done. Where /proc tells the C library, no report is made.
test(...skipIf((process.platform !== 'linux' && 'Linux only') ||
  ((typeof Bun !== 'undefined' || typeof Deno !== 'undefined') && 'starts a Node.js child with -e'),
'a worker blocked in a synchronous call does not hold up the require'), (t) => {
  const fifo = path.join(scratch(t), 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const script = `const [root, fifo] = process.argv.slice(-2);
    const fs = require('fs');
    const { Worker } = require('worker_threads');
    const worker = new Worker('require("worker_threads").parentPort.postMessage(0); require("fs").readFileSync(process.argv[2]);',
      { eval: true, argv: [fifo] });
    worker.once('message', () => setTimeout(() => {
      const { read } = require(root);
      console.log(typeof read);
      fs.closeSync(fs.openSync(fifo, 'w'));
    }, 200));`;
  const { stdout } = runNode(['-e', script, root, fifo], { timeout: 10000 });
  assert.strictEqual(stdout.trim(), 'function');
});

// The cases without /proc run children under unshare(1) in a private mount
// namespace, started from this glibc machine's Node.js or from the Bun builds
// of the runtime matrix (Bun for musl with Debian's glibc libstdc++).
const skip = privateMountSkipReason() || (detectLibc() !== 'glibc' && 'needs a glibc system');

// Runs a child of `runtime` under `argv0` in a private mount namespace with
// /proc unmounted, after the shell set-up `prepare`, bounded by a timeout.
// The child reads `file` through the package and prints what it saw.
function withoutProc({ runtime, env = process.env, prepare = ':', argv0 = runtime, file }) {
  const script = `const [root, file] = process.argv.slice(-2);
    const { read } = require(root);
    const { detectLibc } = require(root + '/loader');
    read(file).then((content) => console.log(JSON.stringify(
      { execPath: process.execPath, libc: detectLibc(), content: content.toString() })));`;
  return inPrivateMounts(`umount -l /proc; test ! -e /proc/self; ${prepare}`, script, [root, file],
    { runtime, argv0, env, timeout: 10000 });
}

const CONTENT = 'the bytes of the file\n';

// Without /proc, Node.js takes process.execPath from argv[0] as the launcher
// gave it, so it may name any file: a program built for musl, a FIFO, a name
// on a mount that never answers, or (argv[0] "node", as a shell passes it) a
// file of that name in the working directory. None of them may choose the
// module or hold up the require.
test(...skipIf(skip, 'without /proc, whatever argv[0] names, a glibc Node.js loads the glibc module and reads'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  const muslProgram = path.join(dir, 'musl-program');
  const built = spawnSync('musl-gcc', ['-x', 'c', '-o', muslProgram, '-'], { input: 'int main(void) { return 0; }\n' });
  const noMusl = built.status !== 0 && 'needs musl-gcc (Debian: musl-tools)';
  fs.mkdirSync(path.join(dir, 'elf'));
  if (!noMusl) fs.copyFileSync(muslProgram, path.join(dir, 'elf', 'node'));
  fs.mkdirSync(path.join(dir, 'fifo'));
  assert.strictEqual(spawnSync('mkfifo', [path.join(dir, 'fifo', 'node')]).status, 0);
  // A FUSE mount whose server never reads a request: the shell opens
  // /dev/fuse and the child inherits it, so the first lookup there waits
  // until the child dies.
  fs.mkdirSync(path.join(dir, 'mnt'));
  const silentFuse = 'exec 3<>/dev/fuse; mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 ' +
    `voskel-silent '${path.join(dir, 'mnt')}'`;
  const noFuse = !fs.existsSync('/dev/fuse') && 'needs /dev/fuse';
  // [case, what to skip it for, shell set-up, argv[0]]
  const cases = [
    ['an absolute argv[0] naming a musl program', noMusl, ':', muslProgram],
    ['an absolute argv[0] naming a FIFO', false, ':', path.join(dir, 'fifo', 'node')],
    ['an absolute argv[0] on a FUSE mount that never answers', noFuse, silentFuse, path.join(dir, 'mnt', 'node')],
    ['argv[0] "node" with a musl program of that name in the working directory', noMusl,
      `cd '${path.join(dir, 'elf')}'`, 'node'],
    ['argv[0] "node" with a FIFO of that name in the working directory', false,
      `cd '${path.join(dir, 'fifo')}'`, 'node'],
  ];
  for (const [name, reason, prepare, argv0] of cases) {
    await t.test(...skipIf(reason, name), () => {
      assert.deepStrictEqual(withoutProc({ runtime: process.execPath, prepare, argv0, file }),
        { execPath: argv0, libc: 'glibc', content: CONTENT });
    });
  }
});

// Bun for musl says so of itself without /proc too, and Bun for glibc
// likewise; both from the runtime matrix's cache.
test(...skipIf(skip, 'without /proc, Bun for musl loads the musl module and Bun the glibc one'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  const cases = [
    ['Bun for musl', 'musl'],
    ['Bun', 'glibc'],
  ];
  for (const [name, libc] of cases) {
    const { pkg, file: bun } = runtimePackage('bun', RUNTIMES.bun, { musl: libc === 'musl' });
    // npm test builds only this machine's glibc module; the musl one comes
    // with npm run build:all.
    const module = targetFor('linux', 'x64', libc).file;
    const reason = (!fs.existsSync(bun) && `${pkg} is not in the cache (the runtime matrix fetches it)`) ||
      (!fs.existsSync(path.join(root, module)) && `${module} not built (npm run build:all)`);
    await t.test(...skipIf(reason, name), () => {
      const env = libc === 'musl' ? musl.bunCommand('x64', RUNTIMES.bun, dir).env : process.env;
      const got = withoutProc({ runtime: bun, env, file });
      assert.deepStrictEqual(got, { execPath: bun, libc, content: CONTENT });
    });
  }
});
