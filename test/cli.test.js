'use strict';
// The command voskel-read [--] FILE, installed as voskel-read and
// voskel-reader.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { SUPPORTED_TEXT } = require('../loader');
const { patterned, scratch, writeFile } = require('./fixtures');

const command = path.join(__dirname, '..', 'bin', 'voskel-read.js');
const { version, bin } = require('../package.json');
const run = (args, options = {}) =>
  spawnSync(process.execPath, [command, ...args], { maxBuffer: 1 << 26, ...options });

test('both names of the command are the one script', () => {
  assert.deepStrictEqual(bin, { 'voskel-read': 'bin/voskel-read.js', 'voskel-reader': 'bin/voskel-read.js' });
});

test('voskel-read writes the file\'s bytes to stdout', (t) => {
  const content = patterned(200 * 1024);
  const result = run([writeFile(scratch(t), 'data', content)]);
  assert.strictEqual(result.status, 0);
  assert.ok(result.stdout.equals(content));
  assert.strictEqual(result.stderr.length, 0);
});

test('voskel-read prints the code and the quoted path to stderr and exits 1', (t) => {
  const missing = path.join(scratch(t), 'no\x1b[2Jsuch');
  // Windows refuses control characters in a name (an invalid name, not a
  // missing file), so there the open fails without ENOENT.
  const reason = process.platform === 'win32' ? '' : ' (ENOENT)';
  const cases = [
    [[missing], `voskel-read: VOSKEL_FILE_OPEN_FAILED${reason}: ${JSON.stringify(missing)}\n`],
    [[''], 'voskel-read: VOSKEL_FILE_INVALID_REQUEST: ""\n'],
    [['--', ''], 'voskel-read: VOSKEL_FILE_INVALID_REQUEST: ""\n'],
  ];
  for (const [args, stderr] of cases) {
    const result = run(args);
    assert.strictEqual(result.status, 1, args.join(' '));
    assert.strictEqual(result.stdout.length, 0);
    assert.strictEqual(result.stderr.toString(), stderr);
  }
});

// Runs each case of a table in `dir`: the arguments, the status, and stdout
// and stderr, each a string or a pattern.
function runCases(dir, cases) {
  for (const [args, status, stdout, stderr] of cases) {
    const result = run(args, { cwd: dir, encoding: 'utf8' });
    const what = `voskel-read ${args.join(' ')}`;
    assert.strictEqual(result.status, status, `${what}: ${result.stderr}`);
    for (const [got, want] of [[result.stdout, stdout], [result.stderr, stderr]]) {
      if (want instanceof RegExp) assert.match(got, want, what);
      else assert.strictEqual(got, want, what);
    }
  }
}

function namedLikeOptions(t) {
  const dir = scratch(t);
  for (const name of ['-n', '--help', '-']) writeFile(dir, name, `file ${name}`);
  return dir;
}

test('options: help, version, unknown options, standard input and the usage', (t) => {
  const help = /^usage: voskel-read \[--\] FILE\n[^]*standard input/;
  runCases(namedLikeOptions(t), [
    [['--help'], 0, help, ''],
    [['-h'], 0, help, ''],
    [['file', '--help'], 0, help, ''],
    [['--version'], 0, `${version}\n`, ''],
    [['./-'], 0, 'file -', ''],
    [['-n'], 2, '', 'voskel-read: unknown option "-n"; put -- before a file whose name starts with "-"\n'],
    [['--verbose', 'x'], 2, '', /^voskel-read: unknown option "--verbose"/],
    [['-'], 2, '', 'voskel-read: reads files, not standard input; name a file called "-" as ./-\n'],
    [[], 2, '', 'usage: voskel-read [--] FILE\n'],
    [['a', 'b'], 2, '', 'usage: voskel-read [--] FILE\n'],
  ]);
});

// Bun takes a first argument "--" for itself and hands the script the rest.
test('-- ends the options, so the file may be named like one', {
  skip: process.versions.bun && 'Bun drops a first argument "--" before the script sees it',
}, (t) => {
  runCases(namedLikeOptions(t), [
    [['--', '-n'], 0, 'file -n', ''],
    [['--', '--help'], 0, 'file --help', ''],
    [['--', '-'], 2, '', /not standard input/],
    [['--', '-n', '-h'], 2, '', 'usage: voskel-read [--] FILE\n'],
  ]);
});

// node.exe under Wine cannot write to a pipe at all.
test('a closed pipe ends voskel-read silently with the status cat gets from SIGPIPE', {
  skip: process.platform === 'win32' && 'no pipes for node.exe under Wine',
}, (t) => {
  const file = writeFile(scratch(t), 'big', patterned(4 * 1024 * 1024));
  const pipeline = (left) => spawnSync('bash', ['-o', 'pipefail', '-c', `${left} | head -c 1 >/dev/null`],
    { encoding: 'utf8', env: { ...process.env, FILE: file, NODE: process.execPath, COMMAND: command } });
  const cat = pipeline('cat "$FILE"');
  // Deno runs a script given to it directly only with its permissions.
  const ours = pipeline(`"$NODE" ${process.versions.deno ? 'run -A ' : ''}"$COMMAND" "$FILE"`);
  assert.strictEqual(cat.status, 141);
  assert.strictEqual(ours.status, cat.status);
  assert.strictEqual(ours.stderr, '');
});

// The environment without the mark of npx and npm exec, which would make
// the command refuse every name holding U+FFFD, however the suite is started.
function withoutNpmExec(env) {
  const { npm_command: ignored, ...rest } = env;
  return rest;
}

// The command as a shell starts it, for the cases that need the shell's
// redirections, limits and raw argument bytes: bash runs `script` in `dir`
// with $RUN the command and $DIR the directory. Returns the status, stderr
// and what the script itself printed.
const RUN = `"$RUNTIME" ${process.versions.deno ? 'run -A ' : ''}"$COMMAND"`;
// The script goes in a file: Deno rewrites a command line given with -c that
// starts itself, and loses the shell's quoting.
function inShell(dir, script) {
  const file = path.join(dir, 'case.sh');
  fs.writeFileSync(file, script);
  const result = spawnSync('bash', [file], {
    cwd: dir, encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL',
    env: { ...withoutNpmExec(process.env), RUNTIME: process.execPath, COMMAND: command, DIR: dir },
  });
  assert.strictEqual(result.signal, null, `${script}: killed by ${result.signal}\n${result.stderr}`);
  return result;
}

// Runs a table of [name, script, status, stderr, printed, skip] in `dir`;
// stderr and printed are each a string or a pattern.
async function shellCases(t, dir, cases) {
  for (const [name, script, status, stderr, printed, skip] of cases) {
    await t.test(name, { skip }, () => {
      const result = inShell(dir, script);
      assert.strictEqual(result.status, status, `${script}\n${result.stderr}`);
      for (const [got, want] of [[result.stderr, stderr], [result.stdout, printed]]) {
        if (want instanceof RegExp) assert.match(got, want, script);
        else assert.strictEqual(got, want, script);
      }
    });
  }
}

function namespaceSkip() {
  if (process.getuid() !== 0) return 'a private mount namespace needs root';
  if (spawnSync('unshare', ['-m', 'true']).status !== 0) return 'no private mount namespace here (unshare -m)';
  return false;
}

const cannotWrite = (code) => new RegExp(`^voskel-read: cannot write to stdout: ${code}\\b[^\\n]*\\n$`);

// cat's outcomes: a write that fails or falls short ends with one line on
// stderr and exit 1; only a closed pipe ends silently, with 141 (the test
// above). The shell
// ignores SIGXFSZ, as Node.js and Bun do themselves, so that the limit shows
// as EFBIG in every runtime.
test('every byte reaches stdout, or the command says why not and exits 1 as cat does', {
  skip: process.platform === 'win32' && 'needs bash, its limits and its redirections',
}, async (t) => {
  const dir = scratch(t);
  writeFile(dir, 'big', patterned(100000));
  writeFile(dir, 'huge', patterned(4 * 1024 * 1024));
  writeFile(dir, 'small', 'small\n');
  fs.mkdirSync(path.join(dir, 'tmpfs'));
  const nonBlocking = 'perl -e \'use Fcntl; fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) ' +
    'or die; exec @ARGV or die\'';
  const datagram = 'perl -e \'use Socket; socket(my $s, PF_UNIX, SOCK_DGRAM, 0) or die; ' +
    'open(STDOUT, ">&", $s) or die; exec @ARGV or die\'';
  await shellCases(t, dir, [
    ['a file size limit', `trap '' XFSZ; ulimit -f 10; ${RUN} big >out; s=$?; wc -c <out; exit $s`,
      1, cannotWrite('EFBIG'), '10240\n'],
    ['a full small tmpfs', `unshare -m --propagation private bash -c 'mount -t tmpfs -o size=64k none tmpfs &&
      { ${RUN} big >tmpfs/out; s=$?; wc -c <tmpfs/out; exit $s; }'`, 1, cannotWrite('ENOSPC'), '65536\n',
    namespaceSkip()],
    ['/dev/full', `${RUN} big >/dev/full`, 1, cannotWrite('ENOSPC'), ''],
    ['/dev/full, --help', `${RUN} --help >/dev/full`, 1, cannotWrite('ENOSPC'), ''],
    ['/dev/full, --version', `${RUN} --version >/dev/full`, 1, cannotWrite('ENOSPC'), ''],
    // Node.js cannot classify it and would drop the bytes without an error.
    ['a datagram socket without a peer', `${datagram} ${RUN} big`, 1, cannotWrite('ENOTCONN'), ''],
    ['a datagram socket without a peer, --version', `${datagram} ${RUN} --version`, 1, cannotWrite('ENOTCONN'), ''],
    ['a non-blocking pipe, read slowly', `${nonBlocking} ${RUN} huge | { sleep 1; wc -c; }; exit \${PIPESTATUS[0]}`,
      0, '', `${4 * 1024 * 1024}\n`],
    ['a file', `${RUN} small >out; s=$?; cat out; exit $s`, 0, '', 'small\n'],
  ]);
});

// The runtime turns bytes that are not UTF-8 into U+FFFD, which would name
// another file; the system's copy of the arguments (/proc/self/cmdline)
// tells the two apart, and where there is none the name is refused.
test('a name decoded lossily is refused with exit 2; one that really holds U+FFFD is read', {
  skip: process.platform === 'win32' && 'needs bash to pass bytes that are not UTF-8',
}, async (t) => {
  const dir = scratch(t);
  writeFile(dir, '\ufffd', 'the file named U+FFFD\n');
  writeFile(dir, 'a\ufffdb', 'the file named a U+FFFD b\n');
  const lossy = /^voskel-read: the name "[^"]*" is not valid UTF-8 and cannot be passed on exactly\n$/;
  await shellCases(t, dir, [
    ['a byte that is not UTF-8', `${RUN} $'\\xff'`, 2, lossy, ''],
    ['one among valid bytes, after --', `${RUN} -- $'a\\xffb'`, 2, lossy, ''],
    ['an overlong encoding', `${RUN} $'a\\xc0\\xafb'`, 2, lossy, ''],
    ['U+FFFD itself', `${RUN} $'\\xef\\xbf\\xbd'`, 0, '', 'the file named U+FFFD\n'],
    ['U+FFFD among other bytes', `${RUN} -- $'a\\xef\\xbf\\xbdb'`, 0, '', 'the file named a U+FFFD b\n'],
  ]);
});

// npx and npm exec start the command with the arguments npm itself decoded,
// as text: a byte that is not UTF-8 arrives as U+FFFD in the command's own
// arguments, exactly as in those of a file really named so, and only the
// runtime that ran npm saw the difference.
test('through npx or npm exec a name holding U+FFFD is refused: npm passed it on decoded', {
  skip: process.platform === 'win32' ? 'needs bash to pass bytes that are not UTF-8'
    : spawnSync('npm', ['--version']).status !== 0 && 'no npm here',
}, async (t) => {
  const dir = scratch(t);
  writeFile(dir, 'package.json', '{ "name": "consumer", "version": "1.0.0", "private": true }\n');
  fs.mkdirSync(path.join(dir, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(command, path.join(dir, 'node_modules', '.bin', 'voskel-read'));
  writeFile(dir, '\ufffd', 'the file named U+FFFD\n');
  writeFile(dir, 'plain', 'plain\n');
  const cannotTell = /^voskel-read: cannot tell whether the name "\ufffd" holds U\+FFFD[^\n]*npx[^\n]*\n$/;
  const npx = 'npm_config_update_notifier=false npx --offline --yes';
  await shellCases(t, dir, [
    ['a byte that is not UTF-8, through npx', `${npx} voskel-read $'\\xff'`, 2, cannotTell, ''],
    ['U+FFFD itself, through npm exec', `npm_config_update_notifier=false npm exec --offline --yes -- voskel-read $'\\xef\\xbf\\xbd'`,
      2, cannotTell, ''],
    ['a plain name, through npx', `${npx} voskel-read plain`, 0, '', 'plain\n'],
  ]);
});

const noProc = process.platform === 'win32' ? 'needs bash and Linux mount namespaces' : namespaceSkip() ||
  ((process.versions.bun || process.versions.deno) && 'Bun and Deno need /proc to start') ||
  (process.arch !== 'x64' && 'an emulator needs /proc itself') ||
  (/libasan/.test(process.env.LD_PRELOAD || '') && 'the AddressSanitizer runtime needs /proc');

test('without /proc nothing tells U+FFFD from bytes that are not UTF-8: the name is refused', { skip: noProc }, async (t) => {
  const dir = scratch(t);
  writeFile(dir, '\ufffd', 'the file named U+FFFD\n');
  await shellCases(t, dir, [
    ['U+FFFD', `unshare -m --propagation private bash -c 'umount -l /proc &&
      exec ${RUN} $'"'"'\\xef\\xbf\\xbd'"'"`, 2, /^voskel-read: cannot tell whether the name "\ufffd" holds U\+FFFD/, ''],
  ]);
});

// A platform is faked by a script run before the command, which the loader
// then reads as process.platform and process.arch.
test('where the package has no module, the command prints the loader\'s one line and exits 1', (t) => {
  const dir = scratch(t);
  const fake = writeFile(dir, 'fake-platform.cjs', "Object.defineProperty(process, 'platform', { value: 'darwin' });\n" +
    "Object.defineProperty(process, 'arch', { value: 'arm64' });\n");
  writeFile(dir, 'file', 'bytes');
  const preload = process.versions.deno ? ['run', '-A', '--preload', fake] : ['-r', fake];
  const runFaked = (args) => spawnSync(process.execPath, [...preload, command, ...args],
    { cwd: dir, encoding: 'utf8', timeout: 60000 });
  const refused = runFaked(['file']);
  assert.strictEqual(refused.status, 1);
  assert.strictEqual(refused.stdout, '');
  assert.strictEqual(refused.stderr,
    `voskel-reader: there is no native module for darwin-arm64 (macOS on arm64) yet; ${SUPPORTED_TEXT}\n`);
  const help = runFaked(['--help']);
  assert.strictEqual(help.status, 0);
  assert.match(help.stdout, /^usage: voskel-read/);
  const shown = runFaked(['--version']);
  assert.strictEqual(shown.status, 0);
  assert.strictEqual(shown.stdout, `${version}\n`);
});
