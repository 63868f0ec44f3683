#!/usr/bin/env node
'use strict';
// voskel-read [--] FILE: writes the file's bytes to stdout; on failure prints
// the error code and the path to stderr and exits 1. Installed as
// voskel-read and voskel-reader.
const fs = require('fs');
const os = require('os');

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

// What a runtime puts in place of bytes that are not UTF-8 when it decodes
// an argument.
const REPLACEMENT = '\ufffd';

// Writes a line to stderr; if even that fails there is nobody left to tell.
function complain(line) {
  try {
    writeAll(2, Buffer.from(line));
  } catch {}
}

function usageError(message) {
  complain(message ? `voskel-read: ${message}\n` : USAGE);
  process.exit(2);
}

// Pauses the thread for `ms` milliseconds without spinning.
function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Deno's writes retry a short write themselves and, when a retry fails
// (EAGAIN on a non-blocking pipe), lose the count of what the first one
// took. A pipe takes a write of up to PIPE_BUF bytes (4096 on Linux) whole or
// not at all, so there, and on anything else that is not a file, Deno is
// given no more at a time.
const ATOMIC_WRITE = 4096;

// The most bytes one write to `fd` is given.
function writeSize(fd) {
  if (!globalThis.Deno) return Infinity;
  try {
    return fs.fstatSync(fd).isFile() ? Infinity : ATOMIC_WRITE;
  } catch {
    return ATOMIC_WRITE;
  }
}

// Writes every byte of `bytes` to the descriptor `fd`, or throws the error of
// the write that failed. The runtime's stdout stream is never used: on a file
// it drops the rest of a short write, and on a descriptor it cannot classify
// (a datagram socket) it drops everything, both without an error. A
// descriptor left non-blocking by whoever shares it is waited on in short
// sleeps until it takes bytes again.
function writeAll(fd, bytes) {
  const most = writeSize(fd);
  let offset = 0;
  let pause = 1;
  while (offset < bytes.length) {
    let written;
    try {
      written = fs.writeSync(fd, bytes, offset, Math.min(bytes.length - offset, most));
    } catch (err) {
      const code = err && err.code;
      if (code === 'EINTR') continue;
      if (code !== 'EAGAIN' && code !== 'EWOULDBLOCK') throw err;
      sleep(pause);
      pause = Math.min(pause * 2, 50);
      continue;
    }
    // A write that takes nothing would be tried for ever.
    if (!(written > 0)) throw Object.assign(new Error('a write took no bytes'), { code: 'EIO' });
    offset += written;
    pause = 1;
  }
}

// "EFBIG (file too large)" from a system error, as far as the runtime names
// its cause: Node.js writes "EFBIG: file too large, write", Deno "File too
// large (os error 27)", sometimes without a code.
function cause(err) {
  let message = String(err && err.message !== undefined ? err.message : err);
  let code = err && typeof err.code === 'string' ? err.code : undefined;
  const osError = / \(os error (\d+)\)$/.exec(message);
  if (osError) {
    message = message.slice(0, osError.index);
    code = code || Object.keys(os.constants.errno).find((name) => os.constants.errno[name] === Number(osError[1]));
  }
  if (!code) return message;
  const described = new RegExp(`^${code}: ([^,]+)`).exec(message);
  return `${code} (${described ? described[1] : message})`;
}

// Writes `bytes` to stdout and sets the exit status: 0 when every byte was
// written, 141 when the reader went away, 1 with one line on stderr for any
// other failure.
function output(bytes) {
  try {
    writeAll(1, bytes);
  } catch (err) {
    if (err && err.code === 'EPIPE') {
      process.exitCode = CLOSED_PIPE_STATUS;
      return;
    }
    complain(`voskel-read: cannot write to stdout: ${cause(err)}\n`);
    process.exitCode = 1;
  }
}

// The one file named by `args`, or what to do instead. `index` is the
// file's place among the arguments.
function parse(args) {
  const operands = [];
  let options = true;
  for (const [index, arg] of args.entries()) {
    if (options && arg === '--') options = false;
    else if (options && (arg === '--help' || arg === '-h')) return { help: true };
    else if (options && arg === '--version') return { version: true };
    else if (options && arg.length > 1 && arg.startsWith('-')) return { unknown: arg };
    else operands.push({ arg, index });
  }
  return { operands };
}

// This process's arguments as the system gave them, one Buffer each, or null
// where the system does not say (no /proc, or not Linux). Opened without
// waiting: whatever stands at that path is not trusted to be /proc.
function rawArguments() {
  let fd;
  try {
    fd = fs.openSync('/proc/self/cmdline', fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (!fs.fstatSync(fd).isFile()) return null;
    const chunks = [];
    for (;;) {
      const chunk = Buffer.alloc(65536);
      const got = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (got === 0) break;
      chunks.push(chunk.subarray(0, got));
    }
    const all = Buffer.concat(chunks);
    const parts = [];
    for (let start = 0; start < all.length;) {
      let end = all.indexOf(0, start);
      if (end === -1) end = all.length;
      parts.push(all.subarray(start, end));
      start = end + 1;
    }
    return parts;
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Refuses a name that the runtime may have decoded lossily: bytes that are
// not UTF-8 become U+FFFD, and the name would then be another file's (one
// whose name really holds U+FFFD). Such a name is passed on only when the
// system's own copy of the argument shows it exactly. The arguments are
// matched from the end: the runtime's own arguments come before the script's.
// npx and npm exec (npm_command "exec") start the command with arguments
// that npm decoded in its own runtime, so the system's copy already holds
// U+FFFD where the user's bytes were not UTF-8: nothing here can tell.
function checkExact(args, { arg, index }) {
  if (!arg.includes(REPLACEMENT)) return;
  if (process.env.npm_command === 'exec') {
    usageError(`cannot tell whether the name ${JSON.stringify(arg)} holds U+FFFD or bytes that are ` +
      'not UTF-8: npx and npm exec pass on their arguments decoded; run node_modules/.bin/voskel-read');
  }
  const raw = rawArguments();
  const fromEnd = args.length - index;
  if (raw === null || raw.length < fromEnd) {
    usageError(`cannot tell whether the name ${JSON.stringify(arg)} holds U+FFFD or bytes that are ` +
      'not UTF-8: the system does not give the arguments as they were passed');
  }
  if (!raw[raw.length - fromEnd].equals(Buffer.from(arg))) {
    usageError(`the name ${JSON.stringify(arg)} is not valid UTF-8 and cannot be passed on exactly`);
  }
}

function fail(err, file) {
  const code = err && err.code ? ` (${err.code})` : '';
  // The path is quoted as JSON so that control characters in a hostile name
  // cannot reach the terminal.
  complain(`voskel-read: ${err && err.message}${code}: ${JSON.stringify(file)}\n`);
  process.exitCode = 1;
}

function main() {
  const args = process.argv.slice(2);
  const parsed = parse(args);
  if (parsed.help) {
    output(Buffer.from(HELP));
    return;
  }
  if (parsed.version) {
    output(Buffer.from(`${require('../package.json').version}\n`));
    return;
  }
  if (parsed.unknown) {
    usageError(`unknown option ${JSON.stringify(parsed.unknown)}; put -- before a file whose ` +
      'name starts with "-"');
  }
  if (parsed.operands.length !== 1) usageError();
  const [operand] = parsed.operands;
  const file = operand.arg;
  if (file === '-') usageError('reads files, not standard input; name a file called "-" as ./-');
  checkExact(args, operand);

  // Where the package has no module (another platform, another C library),
  // the loader's one-line Error is all there is to say.
  let read;
  try {
    ({ read } = require('..'));
  } catch (err) {
    complain(`${String(err && err.message).split('\n')[0]}\n`);
    process.exitCode = 1;
    return;
  }
  let pending;
  try {
    pending = read(file);
  } catch (err) {
    fail(err, file);
    return;
  }
  pending.then(output, (err) => fail(err, file));
}

main();
