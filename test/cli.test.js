'use strict';
// The command voskel-read [--] FILE, installed as voskel-read and
// voskel-reader.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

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
