#!/usr/bin/env node
// Memory checks of the native module, both run by default:
//
//   valgrind  memcheck over node running scripts/checks/memory-workload.js (every
//             outcome, thousands of calls); fails on any block definitely
//             lost, and any invalid access, whose stack is in our code.
//   asan      the module built with AddressSanitizer (build/asan), in a copy
//             of the package (build/asan/package) so that the shipped module
//             is never replaced, loaded into node with the runtime preloaded;
//             runs the workload and the JS suite there. Fails on any ASan
//             error, and on any leak whose stack is in our code.
//
// node itself leaks at exit and V8's conservative stack scanning confuses
// memcheck, so only reports that name our sources or our module count.
//
//   node scripts/checks/memory.js [valgrind] [asan] [--rounds N]
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { TARGETS, targetFor } = require('../../targets');
const { detectLibc } = require('../../loader');

const root = path.resolve(__dirname, '..', '..');
// The module that the loader picks in this process.
const host = targetFor(process.platform, process.arch, detectLibc());
const args = process.argv.slice(2);
const roundsAt = args.indexOf('--rounds');
const rounds = roundsAt >= 0 ? Number(args[roundsAt + 1]) : 2000;
const chosen = args.filter((a, i) => !a.startsWith('--') && (roundsAt < 0 || i !== roundsAt + 1));
const checks = chosen.length > 0 ? chosen : ['valgrind', 'asan'];

// An error is ours when any frame is in our module or one of our sources; a
// leak only when our code made the allocation itself (the first frame past the
// allocator), since node also allocates on our behalf, e.g. for the function
// that registration creates, and keeps that until exit.
const OURS = [...TARGETS.map((t) => t.file), ...['addon', 'reader', 'linux'].map((d) => path.join(root, d) + path.sep)];
const isOurs = (text) => OURS.some((mark) => text.includes(mark));
const ALLOCATOR = /vgpreload|libsanitizer|__interceptor_|asan_malloc|asan_new_delete/;
function allocatedByUs(record) {
  const frames = record.split('\n').filter((l) => /^\s*(?:==\d+==\s+)?(?:at|by|#\d+) /.test(l));
  const caller = frames.find((f) => !ALLOCATOR.test(f));
  return caller !== undefined && isOurs(caller);
}

function run(cmd, argv, options = {}) {
  const result = spawnSync(cmd, argv, { stdio: 'inherit', cwd: root, ...options });
  if (result.error) {
    console.error(`check-memory: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  return result.status;
}

function fresh(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function valgrind() {
  const logDir = fresh(path.join(root, 'build', 'memory'));
  const log = path.join(logDir, 'valgrind.log');
  if (run(process.execPath, [path.join(root, 'scripts', 'release', 'build.js')]) !== 0) return false;
  console.log(`check-memory: valgrind over ${rounds} rounds of every outcome`);
  const status = run('valgrind', ['--tool=memcheck', '--undef-value-errors=no',
    '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
    `--log-file=${log}`, process.execPath, path.join(__dirname, 'memory-workload.js'),
    String(rounds), '2']);
  // Records are separated by lines that hold only the "==pid==" prefix.
  const records = fs.readFileSync(log, 'utf8').split(/^==\d+==\s*$/m);
  const ours = records.filter((r) => (/definitely lost/.test(r) && allocatedByUs(r)) ||
    (isOurs(r) && /^==\d+== (Invalid|Mismatched|Source and destination|Syscall param)/m.test(r)));
  for (const r of ours) console.error(r.trim());
  const summary = records.filter((r) => /LEAK SUMMARY|ERROR SUMMARY/.test(r)).join('').trim();
  console.log(summary);
  console.log(`check-memory: valgrind: ${ours.length} report(s) in our code (log: ${path.relative(root, log)})`);
  return status === 0 && ours.length === 0;
}

function asan() {
  const buildDir = path.join(root, 'build', 'asan');
  const pkg = fresh(path.join(buildDir, 'package'));
  const logDir = fresh(path.join(buildDir, 'logs'));
  const headers = path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }));
  if (run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
    '-DCMAKE_CXX_COMPILER=g++', '-DVOSKEL_TESTS=OFF', '-DVOSKEL_SANITIZE=address',
    `-DVOSKEL_MODULE_DIR=${pkg}`, `-DVOSKEL_MODULE_NAME=${path.basename(host.file, '.node')}`,
    `-DNODE_API_HEADERS_DIR=${headers}`]) !== 0 ||
      run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.cpus().length))]) !== 0) {
    return false;
  }
  // The package as it is laid out, around the instrumented module, with the
  // module's sources, whose literals are the codes the tests expect.
  const shipped = require('../../package.json').files.filter((entry) => !entry.endsWith('.node'));
  for (const entry of [...shipped, 'package.json', 'README.md', 'LICENSE', 'CONTRIBUTING.md', 'test', 'scripts',
    'stress', 'addon', 'reader']) {
    const from = path.join(root, entry);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(pkg, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'));

  const runtime = spawnSync('g++', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).stdout.trim();
  const env = {
    ...process.env,
    LD_PRELOAD: runtime,
    // node's own leaks must not fail a run (exitcode=0 lets a leak report end
    // normally); an ASan error still aborts the process.
    ASAN_OPTIONS: `detect_leaks=1:exitcode=0:abort_on_error=1:log_path=${path.join(logDir, 'asan')}`,
  };
  let ok = true;
  console.log('check-memory: asan: workload');
  ok = run(process.execPath, [path.join(pkg, 'scripts', 'checks', 'memory-workload.js'), '300', '2'],
    { cwd: pkg, env }) === 0 && ok;
  const suite = fs.existsSync(path.join(pkg, 'test'))
    ? fs.readdirSync(path.join(pkg, 'test')).filter((f) => f.endsWith('.test.js')) : [];
  if (suite.length > 0) {
    console.log('check-memory: asan: JS suite');
    ok = run(process.execPath, ['--test', ...suite.map((f) => path.join('test', f))],
      { cwd: pkg, env }) === 0 && ok;
  }

  let errors = 0;
  let ourLeaks = 0;
  let otherLeaks = 0;
  for (const name of fs.readdirSync(logDir)) {
    const text = fs.readFileSync(path.join(logDir, name), 'utf8');
    if (/ERROR: AddressSanitizer/.test(text)) {
      errors++;
      console.error(text);
    }
    for (const leak of text.split(/\n(?=(?:Direct|Indirect) leak of)/).slice(1)) {
      if (allocatedByUs(leak)) {
        ourLeaks++;
        console.error(leak.trim());
      } else {
        otherLeaks++;
      }
    }
  }
  console.log(`check-memory: asan: ${errors} error report(s), ${ourLeaks} leak(s) in our code, ` +
    `${otherLeaks} of node's own left aside (logs: ${path.relative(root, logDir)})`);
  return ok && errors === 0 && ourLeaks === 0;
}

let failed = 0;
for (const check of checks) {
  const step = { valgrind, asan }[check];
  if (!step) {
    console.error(`check-memory: unknown check ${check}; use valgrind and/or asan`);
    process.exit(2);
  }
  if (!step()) {
    console.error(`check-memory: ${check} FAILED`);
    failed++;
  }
}
process.exit(failed === 0 ? 0 : 1);
