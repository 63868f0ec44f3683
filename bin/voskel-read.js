#!/usr/bin/env node
'use strict';
// voskel-read [--] FILE: writes the file's bytes to stdout; on failure prints
// the error code and the path to stderr and exits 1. Installed as
// voskel-read and voskel-reader.

const USAGE = 'usage: voskel-read [--] FILE\n';
const HELP = `${USAGE}Writes the bytes of the plain file FILE to stdout. Links, directories, pipes,
devices and files over 512 MiB are refused with an error code on stderr.

  -h, --help   print this help and exit
  --version    print the version and exit
  --           end of options: the next argument is the file, even if it
               starts with "-"

It reads files only, never standard input: name a file called "-" as ./-.
`;

// A closed stdout ends the command as SIGPIPE ends cat: no message, and the
// status a shell gives there (128 + 13).
const CLOSED_PIPE_STATUS = 141;

function usageError(message) {
  process.stderr.write(message ? `voskel-read: ${message}\n` : USAGE);
  process.exit(2);
}

// The one file named by `args`, or what to do instead.
function parse(args) {
  const operands = [];
  let options = true;
  for (const arg of args) {
    if (options && arg === '--') options = false;
    else if (options && (arg === '--help' || arg === '-h')) return { help: true };
    else if (options && arg === '--version') return { version: true };
    else if (options && arg.length > 1 && arg.startsWith('-')) return { unknown: arg };
    else operands.push(arg);
  }
  return { operands };
}

function fail(err, file) {
  const code = err && err.code ? ` (${err.code})` : '';
  // The path is quoted as JSON so that control characters in a hostile name
  // cannot reach the terminal.
  process.stderr.write(`voskel-read: ${err && err.message}${code}: ${JSON.stringify(file)}\n`);
  process.exitCode = 1;
}

function write(content) {
  process.stdout.on('error', (err) => {
    if (err.code === 'EPIPE') process.exit(CLOSED_PIPE_STATUS);
    process.stderr.write(`voskel-read: stdout: ${err.code || err.message}\n`);
    process.exit(1);
  });
  process.stdout.write(content);
}

function main() {
  const parsed = parse(process.argv.slice(2));
  if (parsed.help) {
    process.stdout.write(HELP);
    return;
  }
  if (parsed.version) {
    process.stdout.write(`${require('../package.json').version}\n`);
    return;
  }
  if (parsed.unknown) {
    usageError(`unknown option ${JSON.stringify(parsed.unknown)}; put -- before a file whose ` +
      'name starts with "-"');
  }
  if (parsed.operands.length !== 1) usageError();
  const [file] = parsed.operands;
  if (file === '-') usageError('reads files, not standard input; name a file called "-" as ./-');

  const { read } = require('..');
  let pending;
  try {
    pending = read(file);
  } catch (err) {
    fail(err, file);
    return;
  }
  pending.then(write, (err) => fail(err, file));
}

main();
