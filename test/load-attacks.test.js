'use strict';
// Loading the package where the host, the C libraries, /proc or the module
// file are not what they should be, in the real runtimes, each a child of
// this Node.js on Linux x64: a Windows host not named node.exe under Wine,
// a glibc process that can reach musl's C library, a module file cut short,
// a character device over /proc/<pid>/maps, and the package loaded in many
// worker threads at once. Every child must end by itself, with the module
// loaded or the loader's coded Error: a crash (SIGBUS) or a kill at the
// timeout fails.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { muslLoader } = require('../scripts/shared/module-files');
const { bunMusl: bunForMusl, cachedRuntime } = require('../scripts/shared/runtime-cache');
const { RUNTIMES, targetFor } = require('../targets');
const { inPrivateMounts, privateMountSkipReason, projectWithPackage, scratch, skipIf } = require('./fixtures');

const root = path.join(__dirname, '..');
const NAME = require('../package.json').name;

// Wine, qemu and a busy machine make children slow; none of these waits
// measures anything, they only bound a child that would never end.
const CHILD_TIMEOUT_MS = 120000;

const notFromLinuxNode = (process.platform !== 'linux' || process.arch !== 'x64') ?
  'its children are started from Linux x64' :
  (typeof Bun !== 'undefined' || typeof Deno !== 'undefined') && 'its children are started from Node.js';

const moduleOf = (libc) => targetFor('linux', 'x64', libc).file;
const builtSkipReason = (libc) => !fs.existsSync(path.join(root, moduleOf(libc))) &&
  `${moduleOf(libc)} not built (npm run build:all)`;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Requires the package at argv[2] and prints what came of it as JSON: the
// `code` and message of the Error, or `read`'s type; with argv[3] "maps",
// also the files the process has mapped.
const PROBE = `'use strict';
const fs = require('fs');
const [pkg, maps] = process.argv.slice(2);
let outcome;
try {
  outcome = { read: typeof require(pkg).read };
} catch (err) {
  outcome = { code: err.code, message: err.message };
}
if (maps === 'maps') {
  const files = fs.readFileSync('/proc/self/maps', 'latin1').split('\\n').map((line) => line.split(/\\s+/)[5] || '');
  outcome.mapped = [...new Set(files.filter(Boolean))];
}
console.log(JSON.stringify(outcome));
`;

function writeProbe(dir) {
  const file = path.join(dir, 'probe.cjs');
  fs.writeFileSync(file, PROBE);
  return file;
}

// Runs `runtime` (as runtimes() starts it) with `args` and returns the parsed
// last line of its output.
function runChild({ file, args: first = [], env = process.env }, args) {
  const result = spawnSync(file, [...first, ...args],
    { env, timeout: CHILD_TIMEOUT_MS, killSignal: 'SIGKILL', encoding: 'utf8' });
  assert.strictEqual(result.signal, null, `child killed by ${result.signal}\n${result.stdout}${result.stderr}`);
  assert.ifError(result.error);
  assert.strictEqual(result.status, 0, `child exited ${result.status}\n${result.stdout}${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// The project of projectWithPackage and the package's directory in it.
function installed(t) {
  const dir = projectWithPackage(t);
  return { dir, pkg: path.join(dir, 'node_modules', NAME) };
}

// The Linux runtimes: this Node.js, and Bun, Bun for musl and Deno from the
// runtime matrix's cache, each with the C library whose module it loads, or
// why it cannot run here. start() gives { file, args, env } for runChild;
// the musl one's libraries are made in `work`.
function runtimes(work) {
  const bun = cachedRuntime('bun', RUNTIMES.bun);
  const bunMusl = bunForMusl('x64', RUNTIMES.bun);
  const deno = cachedRuntime('deno', RUNTIMES.deno);
  return [
    { name: 'Node.js', libc: 'glibc', reason: false, start: () => ({ file: process.execPath }) },
    { name: 'Bun', libc: 'glibc', reason: bun.missing, start: () => ({ file: bun.file }) },
    {
      name: 'Bun for musl', libc: 'musl', reason: bunMusl.missing || builtSkipReason('musl'),
      start: () => ({ file: bunMusl.file, env: bunMusl.env }),
    },
    {
      name: 'Deno', libc: 'glibc', reason: deno.missing,
      start: () => ({
        file: deno.file,
        args: ['run', '--allow-ffi', '--allow-read'],
        env: { ...process.env, NO_COLOR: '1', DENO_NO_UPDATE_CHECK: '1' },
      }),
    },
  ];
}

// The system maps a module's segments from the file as its headers place
// them: one cut short maps pages past its end, and the first touch of one
// is SIGBUS in the middle of the require (Node.js, Bun and Deno die of it,
// Bun for musl never ends). The loader reads the headers and
// refuses such a file before the system sees it. The cuts: inside the
// first page, at its end, inside the last loaded segment, and one byte
// short, where only the section header table at the end is cut. The same
// module without a section header table, which no loader needs, and with a
// program header of no loaded segment first, which they take in any
// order, loads whole, and cut, only its loaded segments tell.
function reshaped(elf) {
  const copy = Buffer.from(elf);
  copy.writeBigUInt64LE(0n, 40);
  copy.writeUInt16LE(0, 60);
  copy.writeUInt16LE(0, 62);
  const phoff = Number(elf.readBigUInt64LE(32));
  const table = elf.subarray(phoff, phoff + elf.readUInt16LE(56) * 56);
  assert.notStrictEqual(table.readUInt32LE(table.length - 56), 1, 'the last program header is of a loaded segment');
  Buffer.concat([table.subarray(-56), table.subarray(0, -56)]).copy(copy, phoff);
  return copy;
}

test(...skipIf(notFromLinuxNode, 'a module file cut short is the coded Error in every runtime, never a crash'),
  async (t) => {
    const work = scratch(t);
    for (const runtime of runtimes(work)) {
      await t.test(...skipIf(runtime.reason, runtime.name), (t) => {
        const start = runtime.start();
        const { dir, pkg } = installed(t);
        const probe = writeProbe(dir);
        const file = moduleOf(runtime.libc);
        const whole = fs.readFileSync(path.join(root, file));
        const bare = reshaped(whole);
        // [case, the file's bytes]
        const cases = [
          ...[1000, 4096, 16384, whole.length - 1].filter((cut) => cut < whole.length)
            .map((cut) => [`cut to ${cut} bytes`, whole.subarray(0, cut)]),
          ['no section headers, a program header of no segment first', bare],
          ...[4096, 16384].map((cut) => [`the same cut to ${cut} bytes`, bare.subarray(0, cut)]),
        ];
        for (const [name, bytes] of cases) {
          fs.writeFileSync(path.join(pkg, file), bytes);
          const got = runChild(start, [probe, pkg]);
          if (bytes.length === whole.length) {
            assert.deepStrictEqual(got, { read: 'function' }, name);
            continue;
          }
          assert.strictEqual(got.code, 'VOSKEL_MODULE_MISSING', `${name}: ${JSON.stringify(got)}`);
          assert.match(got.message, new RegExp(`${escaped(file)} is cut short \\(${bytes.length} bytes`), name);
        }
      });
    }
  });

// glibc's loader resolves the musl module's libc.so along LD_LIBRARY_PATH,
// so a glibc process whose path reaches musl's directory would map musl's
// C library beside its own if it ever tried the musl module. procfs shows
// glibc's libc.so.6 mapped, so only the glibc module is tried, whatever
// else is mapped (here a preloaded library named like musl's loader), and
// where it does not load the Error names it alone.
const muslLoaderFile = `/lib/${muslLoader(targetFor('linux', 'x64', 'musl'))}`;
const twoLibcSkip = notFromLinuxNode || (!fs.existsSync(muslLoaderFile) && 'musl is not installed (musl-tools)') ||
  builtSkipReason('musl');
test(...skipIf(twoLibcSkip, 'a glibc process that can reach musl\'s C library never maps it'), (t) => {
  // The file musl's loader is, as maps names it: Debian's links
  // /lib/ld-musl-x86_64.so.1 to <cpu>-linux-musl/libc.so, the file the
  // musl module needs as libc.so.
  const muslLibc = fs.realpathSync(muslLoaderFile);
  const { dir, pkg } = installed(t);
  const probe = writeProbe(dir);
  // A library named like musl's loader, and a whole shared object that the
  // system refuses: the library it needs is gone.
  const gone = path.join(dir, 'libvoskel-gone.so');
  const needsGone = path.join(dir, 'needs-gone.so');
  const preloaded = path.join(dir, path.basename(muslLoaderFile));
  const links = [['-o', preloaded], ['-o', gone], ['-o', needsGone, `-L${dir}`, '-Wl,--no-as-needed', '-lvoskel-gone']];
  for (const args of links) {
    const linked = spawnSync('gcc', ['-shared', '-fPIC', ...args, '-x', 'c', '-'], { input: 'int voskel_x;\n' });
    assert.strictEqual(linked.status, 0, String(linked.stderr));
  }
  fs.rmSync(gone);
  const glibcModule = path.join(pkg, moduleOf('glibc'));
  const whole = fs.readFileSync(glibcModule);
  // [case, the glibc module's content (null: absent), more environment,
  // the code of the Error and what it says of the glibc module, or null
  // where that module loads]
  const cases = [
    ['the system refuses the glibc module', fs.readFileSync(needsGone), {},
      ['VOSKEL_UNSUPPORTED_PLATFORM', 'libvoskel-gone.so']],
    ['the glibc module is no module', 'not a module\n', {}, ['VOSKEL_UNSUPPORTED_PLATFORM', 'does not load']],
    ['the glibc module is absent', null, {}, ['VOSKEL_MODULE_MISSING', 'is missing']],
    ['a library named like musl\'s loader is preloaded', whole, { LD_PRELOAD: preloaded }, null],
  ];
  for (const [name, content, more, error] of cases) {
    fs.rmSync(glibcModule, { force: true });
    if (content !== null) fs.writeFileSync(glibcModule, content);
    const env = { ...process.env, LD_LIBRARY_PATH: path.dirname(muslLibc), ...more };
    const got = runChild({ file: process.execPath, env }, [probe, pkg, 'maps']);
    assert.ok(!got.mapped.includes(muslLibc), `${name}: ${muslLibc} is mapped`);
    const loaded = got.mapped.filter((file) => file.endsWith('.node')).map((file) => path.basename(file));
    if (error) {
      assert.strictEqual(got.code, error[0], `${name}: ${JSON.stringify(got)}`);
      assert.ok(got.message.includes(moduleOf('glibc')) && got.message.includes(error[1]), `${name}: ${got.message}`);
      assert.ok(!got.message.includes(moduleOf('musl')), `${name}: the musl module was tried: ${got.message}`);
      assert.deepStrictEqual(loaded, [], name);
    } else {
      assert.strictEqual(got.read, 'function', `${name}: ${JSON.stringify(got)}`);
      assert.deepStrictEqual(loaded, [moduleOf('glibc')], name);
    }
  }
});

// The Windows modules bind Node-API with plain imports from "node.exe". In
// a host of another name nothing of that name is loaded, so Windows would
// search its DLL path for a node.exe, the working directory among them, and
// run whatever it finds. Here a copy of node.exe named host.exe, in a
// directory of its own, runs under Wine in a project that holds the
// package and a DLL named node.exe which exports Node-API's names and
// leaves a file in the working directory when it is loaded: the require
// must be the coded Error, and that file must never appear.
const win32Module = targetFor('win32', 'x64').file;
const mingw = 'x86_64-w64-mingw32-gcc';
function renamedHostSkipReason() {
  if (notFromLinuxNode) return notFromLinuxNode;
  if (spawnSync(mingw, ['--version']).status !== 0) return `needs ${mingw} (mingw-w64)`;
  // The Wine that runs a node.exe outside the Debian 13 trees.
  const wine = '/usr/lib/wine/wine64';
  if (!fs.existsSync(wine)) return `needs Wine (${wine}, wine64)`;
  return !fs.existsSync(path.join(root, win32Module)) && `${win32Module} not built (npm run build -- win32-x64)`;
}

const PLANTED_DLL = `#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE marker = CreateFileA("planted-dll-ran", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  }
  return TRUE;
}
/* Every Node-API function; 9 is napi_generic_failure. */
int planted_napi(void) { return 9; }
`;

test(...skipIf(renamedHostSkipReason(), 'a Windows host not named node.exe is refused before any module loads'),
  (t) => {
    const { dir } = installed(t);
    const work = scratch(t);
    // The DLL exports every name of the headers' definition file, which the
    // module's imports are made from, so that it would load.
    const def = path.join(path.dirname(require.resolve('node-api-headers/package.json')), 'def', 'node_api.def');
    const names = fs.readFileSync(def, 'utf8').split('\n').slice(1).map((line) => line.trim())
      .filter((line) => /^napi_|^node_api_/.test(line));
    assert.ok(names.includes('napi_create_function'), def);
    const source = path.join(work, 'planted.c');
    const exports = path.join(work, 'planted.def');
    fs.writeFileSync(source, PLANTED_DLL);
    fs.writeFileSync(exports, `LIBRARY node.exe\nEXPORTS\n${names.map((name) => `${name}=planted_napi`).join('\n')}\n`);
    const built = spawnSync(mingw, ['-shared', '-o', path.join(dir, 'node.exe'), source, exports], { encoding: 'utf8' });
    assert.strictEqual(built.status, 0, built.stderr);
    fs.writeFileSync(path.join(dir, 'probe.cjs'), PROBE);

    // node.exe copied as host.exe into a directory of its own, run in `dir`.
    const run = spawnSync(process.execPath, [path.join(root, 'scripts', 'runtimes', 'run.js'),
      '--timeout', String(CHILD_TIMEOUT_MS), '--as', 'host.exe', 'node.exe-x64', 'probe.cjs', `./node_modules/${NAME}`],
    { cwd: dir, encoding: 'utf8', timeout: CHILD_TIMEOUT_MS + 60000, killSignal: 'SIGKILL' });
    assert.ifError(run.error);
    assert.strictEqual(run.status, 0, run.stdout + run.stderr);
    assert.ok(!fs.existsSync(path.join(dir, 'planted-dll-ran')), 'the node.exe in the working directory was loaded');
    const got = JSON.parse(run.stdout.trim().split('\n').pop());
    assert.strictEqual(got.code, 'VOSKEL_UNSUPPORTED_PLATFORM', JSON.stringify(got));
    assert.match(got.message, /host\.exe/);
  });

// The loader opens /proc/self/maps without waiting and reads it only where
// it is a plain file: a character device bound over the process's own
// /proc/<pid>/maps (the shell's pid is the runtime's, which it becomes by
// exec) is not read at all. /dev/zero never ends: read, it would grow the
// runtime's memory by gigabytes before the runtime gave up, so the child
// prints how many bytes it has read in all, which must stay far below
// that. Bun, since Node.js reads that file itself as it starts.
test(...skipIf(notFromLinuxNode || privateMountSkipReason(),
  'a character device over /proc/<pid>/maps is not read'), async (t) => {
  const work = scratch(t);
  const script = `const pkg = process.argv[process.argv.length - 1];
    let outcome;
    try {
      outcome = { read: typeof require(pkg).read };
    } catch (err) {
      outcome = { code: err.code, message: err.message };
    }
    const io = require('fs').readFileSync('/proc/self/io', 'utf8');
    console.log(JSON.stringify({ ...outcome, rchar: Number(/^rchar: (\\d+)$/m.exec(io)[1]) }));`;
  for (const runtime of runtimes(work).filter((r) => r.name.startsWith('Bun'))) {
    await t.test(...skipIf(runtime.reason, runtime.name), () => {
      const { file, env = process.env } = runtime.start();
      const { rchar, ...got } = inPrivateMounts('mount --bind /dev/zero /proc/$$/maps', script, [root],
        { runtime: file, env, timeout: CHILD_TIMEOUT_MS });
      // Nothing told the C library: the other module is tried where the
      // first does not load.
      assert.deepStrictEqual(got, { read: 'function' });
      assert.ok(rchar < 64 * 1024 * 1024, `the child read ${rchar} bytes`);
    });
  }
});

// Each worker thread loads the package afresh, and the loader opens
// /proc/self/maps in each: every one of those descriptors is closed. The
// child counts the descriptors the process holds before, while all the
// workers have the package loaded (Node.js closes what a worker left open
// only when it exits), and after they have exited.
const WORKERS_CHILD = `'use strict';
const fs = require('fs');
const { Worker } = require('worker_threads');
const [pkg, count] = process.argv.slice(2);
const fds = () => fs.readdirSync('/proc/self/fd').map((fd) => {
  try {
    return fs.readlinkSync('/proc/self/fd/' + fd);
  } catch {
    return '';
  }
});
const maps = (list) => list.filter((link) => /^\\/proc\\/[^/]+\\/maps$/.test(link)).length;
const before = fds();
// A worker listening on its port stays until it is terminated.
const source = 'const { parentPort } = require("worker_threads"); parentPort.on("message", () => {});' +
  'parentPort.postMessage(typeof require(' + JSON.stringify(pkg) + ').read);';
const workers = Array.from({ length: Number(count) }, () => new Worker(source, { eval: true }));
Promise.all(workers.map((w) => new Promise((resolve, reject) => {
  w.once('message', resolve);
  w.once('error', reject);
}))).then(async (reads) => {
  const during = fds();
  await Promise.all(workers.map((w) => w.terminate()));
  const after = fds();
  console.log(JSON.stringify({ reads, mapsDuring: maps(during), mapsAfter: maps(after),
    grown: after.length - before.length }));
});
`;

test(...skipIf(notFromLinuxNode, 'the package loaded in 20 worker threads leaves no descriptor of maps open'),
  async (t) => {
    const work = scratch(t);
    const child = path.join(work, 'workers.cjs');
    fs.writeFileSync(child, WORKERS_CHILD);
    const WORKERS = 20;
    // Deno tells its C library by its build and opens no maps.
    for (const runtime of runtimes(work).filter((r) => r.name !== 'Deno')) {
      await t.test(...skipIf(runtime.reason, runtime.name), () => {
        const { reads, mapsDuring, mapsAfter, grown } = runChild(runtime.start(), [child, root, String(WORKERS)]);
        assert.deepStrictEqual(reads, Array(WORKERS).fill('function'));
        assert.deepStrictEqual({ mapsDuring, mapsAfter }, { mapsDuring: 0, mapsAfter: 0 });
        assert.ok(grown < WORKERS, `${grown} more descriptors after ${WORKERS} workers`);
      });
    }
  });
