#!/usr/bin/env node
'use strict';
// voskel-read PATH: writes the file's bytes to stdout; on failure prints the
// error code and the path to stderr and exits 1.
const { read } = require('..');

function fail(err, file) {
  const code = err && err.code ? ` (${err.code})` : '';
  // The path is quoted as JSON so that control characters in a hostile name
  // cannot reach the terminal.
  process.stderr.write(`voskel-read: ${err && err.message}${code}: ${JSON.stringify(file)}\n`);
  process.exitCode = 1;
}

const args = process.argv.slice(2);
if (args.length !== 1) {
  process.stderr.write('usage: voskel-read PATH\n');
  process.exit(2);
}
const file = args[0];
let pending;
try {
  pending = read(file);
} catch (err) {
  fail(err, file);
}
if (pending) {
  pending.then((content) => {
    process.stdout.on('error', (err) => {
      if (err.code !== 'EPIPE') process.stderr.write(`voskel-read: stdout: ${err.code || err.message}\n`);
      process.exitCode = 1;
    });
    process.stdout.write(content);
  }, (err) => fail(err, file));
}
