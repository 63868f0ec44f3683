'use strict';
// read() made of the runtime's own fs, for POSIX platforms the package has
// no native module for (macOS, the BSDs). It gives the native module's
// outcomes: the same codes, the same refusals, the same 512 MiB limit.
//
// The guard is the open itself: O_NOFOLLOW makes a final link fail the
// open, so its target is never opened, and O_NONBLOCK keeps a FIFO without
// a writer from holding the open. The type is then told by fstat on the
// descriptor that is read, never by a separate look at the path. What the
// native module does and this cannot: look at a path without opening it.
// So a device named by the path sees an open here (never a read), and a
// FIFO is opened (never waited on), which releases a writer waiting on it.
//
// A read of a file makes these trips to the thread pool: open, fstat, one
// read per buffer filled, the read that returns 0 bytes, and close. A file
// whose reported size is its content is read in one buffer: five trips.
// They are fs's callback calls on a bare descriptor: a FileHandle opened in
// a worker thread that is terminated mid-read stays open (Node.js 20 and 26
// alike), a descriptor of the callback calls does not.
const fs = require('fs');

const MiB = 1024 * 1024;
// The largest content that is accepted, as in the native module.
const MAX_FILE_BYTES = 512 * MiB;
// The largest buffer: the limit and one byte, which tells an exact fit from
// a file that is too large and never enters the result.
const BUFFER_LIMIT = MAX_FILE_BYTES + 1;
// The first buffer where fstat reports no size (procfs, some FUSE files).
const INITIAL_CAPACITY = 64 * 1024;

// A read that fails with EINTR or EAGAIN is made again, at most this many
// times in a row. EINTR: libuv makes a read again only where its own code
// asks, and a FUSE server may answer an interrupted request with EINTR
// every time; the native layer gives up after as many. EAGAIN: the
// descriptor stays non-blocking (fs cannot clear O_NONBLOCK), so a file
// whose data is not ready yet, which the native module waits on, answers
// EAGAIN here; it is asked again after EAGAIN_WAIT_MS, which holds no pool
// thread, and given up on after about a second.
const MAX_RETRIES = 100;
const EAGAIN_WAIT_MS = 10;

// fs names no O_CLOEXEC: Node.js (libuv), Bun and Deno add it to every open.
const OPEN_FLAGS = fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK |
  fs.constants.O_NOCTTY;

const INVALID_REQUEST = 'VOSKEL_FILE_INVALID_REQUEST';
const OUT_OF_MEMORY = 'VOSKEL_FILE_OUT_OF_MEMORY';
const OPEN_FAILED = 'VOSKEL_FILE_OPEN_FAILED';
const UNSAFE = 'VOSKEL_FILE_UNSAFE';
const READ_FAILED = 'VOSKEL_FILE_READ_FAILED';
const TOO_LARGE = 'VOSKEL_FILE_TOO_LARGE';

// The Error of a failure: the code as its message, and `code` ENOENT only
// where the path names nothing.
function failure(message, missing) {
  const err = new Error(message);
  if (missing) err.code = 'ENOENT';
  return err;
}

// What a failed open or lstat means, by its errno. MISSING: nothing is
// there (ENOTDIR: a file where a directory should be). LOOK: the errno may
// stand for a final link or for something no open should read, so lstat,
// which follows no final link, tells what the path names. Any other errno
// is VOSKEL_FILE_OPEN_FAILED.
const MISSING = 'missing';
const LOOK = 'look';
const OPEN_ERRNOS = {
  ENOENT: MISSING,
  ENOTDIR: MISSING,
  // A final link under O_NOFOLLOW: ELOOP on Linux, macOS and OpenBSD, where
  // a loop among earlier components gives it too; EMLINK on FreeBSD and
  // DragonFly; EFTYPE on NetBSD.
  ELOOP: LOOK,
  EMLINK: LOOK,
  EFTYPE: LOOK,
  // A socket: ENXIO on Linux, EOPNOTSUPP on macOS and the BSDs; ENXIO and
  // ENODEV also for a device without its driver.
  ENXIO: LOOK,
  EOPNOTSUPP: LOOK,
  ENODEV: LOOK,
};

// One callback call of fs as a promise: one trip to the thread pool. A
// runtime that refuses the arguments by throwing rejects all the same.
function call(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn(...args, (err, value) => (err ? reject(err) : resolve(value)));
  });
}

function errnoFailure(err) {
  return failure(OPEN_FAILED, OPEN_ERRNOS[err && err.code] === MISSING);
}

// What lstat says `name` is, following no final link: { st }, or
// { failed } with the outcome of its errno.
async function lookAt(name) {
  try {
    return { st: await call(fs.lstat, name) };
  } catch (err) {
    return { failed: errnoFailure(err) };
  }
}

// The outcome for what lstat says `name` is, when it cannot be read: a link
// or anything that is neither a file nor a directory is unsafe.
async function lookFailure(name, otherwise) {
  const { st, failed } = await lookAt(name);
  if (failed) return failed;
  if (st.isSymbolicLink()) return failure(UNSAFE);
  if (st.isFile() || st.isDirectory()) return otherwise;
  return failure(UNSAFE);
}

async function openFailure(name, err) {
  if (OPEN_ERRNOS[err && err.code] === LOOK) return lookFailure(name, failure(OPEN_FAILED));
  return errnoFailure(err);
}

// A path that ends in separators names a directory or nothing, and the
// platform would follow a final link to see which: `name`, the path
// without them, is looked at instead, and never opened. A link is refused
// as the link, a directory is a directory, and anything else is not one
// (ENOTDIR, as the native module reports it: missing).
async function trailingFailure(name) {
  const { st, failed } = await lookAt(name);
  if (failed) return failed;
  if (st.isSymbolicLink()) return failure(UNSAFE);
  return failure(OPEN_FAILED, !st.isDirectory());
}

function allocate(size) {
  try {
    return Buffer.allocUnsafeSlow(size);
  } catch {
    // RangeError: the runtime could not allocate the memory.
    throw failure(OUT_OF_MEMORY);
  }
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads from the current position until a read returns 0 bytes. The size
// fstat reported only chooses the first buffer; the content may be longer
// or shorter, and a full buffer doubles, to BUFFER_LIMIT at most, the old
// one held only while it is copied.
async function readAll(fd, reportedSize) {
  let buffer = allocate(reportedSize > 0 ? Math.min(reportedSize + 1, BUFFER_LIMIT) : INITIAL_CAPACITY);
  let length = 0;
  let retries = 0;
  for (;;) {
    if (length === buffer.length) {
      if (length === BUFFER_LIMIT) throw failure(TOO_LARGE);
      const grown = allocate(length * 2 < MAX_FILE_BYTES ? length * 2 : BUFFER_LIMIT);
      buffer.copy(grown, 0, 0, length);
      buffer = grown;
    }
    // Up to the limit, then the probe byte alone, as the native module asks:
    // a file that hands out whole records only (procfs's pagemap) fills the
    // limit before it refuses the odd byte.
    const end = length < MAX_FILE_BYTES ? Math.min(buffer.length, MAX_FILE_BYTES) : BUFFER_LIMIT;
    let received;
    try {
      received = await call(fs.read, fd, buffer, length, end - length, null);
    } catch (err) {
      const code = err && err.code;
      if ((code === 'EINTR' || code === 'EAGAIN') && ++retries < MAX_RETRIES) {
        if (code === 'EAGAIN') await wait(EAGAIN_WAIT_MS);
        continue;
      }
      throw failure(READ_FAILED);
    }
    retries = 0;
    if (received === 0) break;
    length += received;
  }
  // The caller gets only the content: a buffer with much room left is
  // copied to its size, and the little room of any other is zeroed, so the
  // memory behind the result holds nothing but the file's bytes.
  if (buffer.length - length > length >>> 4) {
    const exact = allocate(length);
    buffer.copy(exact, 0, 0, length);
    return exact;
  }
  buffer.fill(0, length);
  return buffer.subarray(0, length);
}

async function readOpened(fd) {
  let st;
  try {
    st = await call(fs.fstat, fd);
  } catch {
    throw failure(OPEN_FAILED);
  }
  if (st.isDirectory()) throw failure(OPEN_FAILED);
  if (!st.isFile()) throw failure(UNSAFE);
  return readAll(fd, st.size);
}

async function guardedRead(path) {
  // A lone surrogate has no UTF-8 form: fs would put U+FFFD in its place
  // and open another name.
  if (!path.isWellFormed()) throw failure(OPEN_FAILED);
  const name = path.replace(/(?<=.)\/+$/, '');
  if (name !== path) throw await trailingFailure(name);
  let fd;
  try {
    fd = await call(fs.open, path, OPEN_FLAGS);
  } catch (err) {
    throw await openFailure(path, err);
  }
  // Closed on every way out; a failure to close a descriptor that was only
  // read changes nothing of what was read, and the first failure stands.
  try {
    return await readOpened(fd);
  } finally {
    await call(fs.close, fd).catch(() => {});
  }
}

function read(...args) {
  const [path] = args;
  if (args.length !== 1 || typeof path !== 'string' || path.length === 0 || path.includes('\0')) {
    throw failure(INVALID_REQUEST);
  }
  return guardedRead(path);
}

module.exports = { read };
