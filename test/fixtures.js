'use strict';
// Small fixtures shared by the tests: a scratch directory per test, content
// that shows a chunk read twice or skipped, an assertion on the module's
// coded errors, and the one way a test is skipped.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { detectLibc } = require('../loader');
const { FALLBACK_PLATFORMS, targetFor } = require('../targets');

const MiB = 1024 * 1024;
const MAX_FILE_BYTES = 512 * MiB;

// The literals the reader's header declares: `failures` are the messages
// every Error of read() carries, `codes` the values its `code` takes. The
// header is the one list; the tests and the types' check read it here.
function readerLiterals() {
  const header = fs.readFileSync(path.join(__dirname, '..', 'reader', 'read_execute.h'), 'utf8');
  const literals = (prefix) => [...header.matchAll(new RegExp(`^constexpr char ${prefix}\\w+\\[\\] = "([^"]+)";$`, 'gm'))]
    .map((m) => m[1]);
  return { failures: literals('VOSKEL_'), codes: literals('READ_CODE_') };
}

const CODES = readerLiterals().failures;

// The file that gives the tests their read (see binding.js), for children
// to load, and whether that read is the JavaScript one of the platforms
// without a module rather than a native module.
const BINDING = path.join(__dirname, 'binding.js');
const FALLBACK = FALLBACK_PLATFORMS.includes(process.env.VOSKEL_TEST_PLATFORM || process.platform);

// A fresh directory that is removed when the test ends.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Bytes that differ from one 4-byte word to the next across every buffer
// size, so that content repeated or skipped at a boundary shows.
function patterned(size) {
  const buf = Buffer.alloc(size);
  for (let i = 0; i + 4 <= size; i += 4) buf.writeUInt32LE((i * 2654435761) >>> 0, i);
  for (let i = size - (size % 4); i < size; i++) buf[i] = i & 0xff;
  return buf;
}

function writeFile(dir, name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

// Asserts an Error whose message is `message` and whose `code` is `code`, or
// that has no `code` property at all when `code` is undefined.
function assertCoded(err, message, code) {
  assert.ok(err instanceof Error, `expected an Error, got ${err}`);
  assert.strictEqual(err.message, message);
  if (code === undefined) {
    assert.ok(!('code' in err), `unexpected code ${err.code}`);
  } else {
    assert.strictEqual(err.code, code);
  }
}

async function assertRejects(promise, message, code) {
  let settled = false;
  try {
    await promise;
    settled = true;
  } catch (err) {
    assertCoded(err, message, code);
  }
  assert.ok(!settled, `expected a rejection with ${message}`);
}

// Every skip says why, in what every runner prints. node --test prints the
// reason given as `skip`; bun test and deno test print only that a test was
// skipped, and its name. So a skipped test's name ends with
// " [skipped: reason]" as well. `reason` is false to run the test, or a
// string saying why this runtime cannot. Returns the name and options for
// test() and t.test():
//
//   test(...skipIf(posix && 'Windows share modes', 'a file held open ...'), (t) => { ... });
const SKIPPED = / \[skipped: (.*)\]$/s;

function skipIf(reason, name) {
  if (!reason) return [name, {}];
  if (typeof reason !== 'string') throw new TypeError(`"${name}" is skipped without a reason`);
  return [`${name} [skipped: ${reason}]`, { skip: reason }];
}

// The reason that skipIf put into a test's name, or null.
function skipReasonIn(name) {
  const m = SKIPPED.exec(name);
  return m && m[1];
}

// Runs node with `args` in a child process and returns its result. A crash
// shows as a signal and a hang as a killed child, both failed assertions,
// never a stuck test run.
function runNode(args, { timeout = 20000, ...options } = {}) {
  const result = spawnSync(process.execPath, args,
    { timeout, killSignal: 'SIGKILL', encoding: 'utf8', ...options });
  assert.strictEqual(result.signal, null, `child killed by ${result.signal}\n${result.stdout}${result.stderr}`);
  assert.strictEqual(result.status, 0, `child exited ${result.status}\n${result.stdout}${result.stderr}`);
  return result;
}

// The module file this runtime loads: on Linux, the musl one where the
// runtime is built for musl.
function moduleFile() {
  const libc = process.platform === 'linux' ? detectLibc() : undefined;
  return path.join(__dirname, '..', targetFor(process.platform, process.arch, libc).file);
}

// Root reads everything, so permission cases run as an unprivileged user.
// That user loads a copy of the module (or of fallback.js, which needs no
// other file of the package) placed in `dir`, wherever the package lies.
// Returns the copy's path and the spawn options for that user.
function asUnprivileged(dir) {
  const moduleCopy = path.join(dir, FALLBACK ? 'module.js' : 'module.node');
  fs.copyFileSync(FALLBACK ? path.join(__dirname, '..', 'fallback.js') : moduleFile(), moduleCopy);
  fs.chmodSync(moduleCopy, 0o755);
  fs.chmodSync(dir, 0o755);
  const user = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  return { moduleCopy, options: { ...user, cwd: dir } };
}

// Why a Node.js child cannot run here in a private mount namespace of its
// own (unshare -m, where it may unmount /proc or mount over the tree), or
// false where it can.
function privateMountSkipReason() {
  if (process.platform !== 'linux') return 'needs Linux mount namespaces';
  if (typeof Bun !== 'undefined' || typeof Deno !== 'undefined') return 'starts a Node.js child with -e';
  if (process.arch !== 'x64') return 'the child runs under unshare, and an emulator needs /proc itself';
  if (process.getuid() !== 0) return 'a private mount namespace needs root';
  if (/libasan/.test(process.env.LD_PRELOAD || '')) return 'the AddressSanitizer runtime needs /proc';
  if (spawnSync('unshare', ['-m', 'true']).status !== 0) return 'no private mount namespace here (unshare -m)';
  return false;
}

// Runs `runtime` (this Node.js unless told) with `-e script` and `args`,
// as argv[0] `argv0`, in a private mount namespace that the shell snippet
// `prepare` has set up, and returns the parsed last line of its output. A
// crash or a hang fails, as with runNode. privateMountSkipReason tells
// where it can run.
function inPrivateMounts(prepare, script, args,
  { runtime = process.execPath, argv0 = runtime, env = process.env, timeout = 60000 } = {}) {
  const shell = `set -e; ${prepare}\nexec -a "$0" "$1" -e "$2" "\${@:3}"`;
  const result = spawnSync('unshare', ['-m', '--propagation', 'private', 'bash', '-c', shell,
    argv0, runtime, script, ...args], { env, timeout, killSignal: 'SIGKILL', encoding: 'utf8' });
  assert.strictEqual(result.signal, null, `child killed by ${result.signal}\n${result.stdout}${result.stderr}`);
  assert.strictEqual(result.status, 0, `child exited ${result.status}\n${result.stdout}${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// A project in a scratch directory with the package in node_modules as npm
// installs it: a copy of the files it ships (symbolic links are not to be
// had everywhere, and Deno reads a package through one only with
// --allow-read).
function projectWithPackage(t) {
  const root = path.join(__dirname, '..');
  const manifest = require('../package.json');
  const dir = scratch(t);
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "example-app", "version": "1.0.0" }\n');
  const installed = path.join(dir, 'node_modules', manifest.name);
  fs.mkdirSync(installed, { recursive: true });
  for (const entry of ['package.json', ...manifest.files]) {
    const from = path.join(root, entry);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(installed, entry), { recursive: true });
  }
  return dir;
}

module.exports = {
  MiB, MAX_FILE_BYTES, CODES, BINDING, FALLBACK, readerLiterals, scratch, patterned, writeFile, assertCoded, assertRejects,
  skipIf, skipReasonIn, runNode, moduleFile, asUnprivileged, privateMountSkipReason, inPrivateMounts,
  projectWithPackage,
};
