'use strict';
// qemu's binfmt_misc entry for aarch64, through which the arm64 runtimes run
// here: the arm64 Node.js and Bun of the matrix, and the arm64 Debian 13 tree
// with its Wine and node.exe (wine.js). The entry has the F flag, so the
// emulator is the host's even inside a chroot.
//
// The set-up is the machine's, not one run's: two processes at once (two
// matrices from two checkouts, a matrix and a package test) must not remove
// the entry under each other. Each process that uses it leaves a file named
// after its pid in HOLDERS; what the first one added is noted there and
// undone by the last one to leave, all under a lock.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const BINFMT = '/proc/sys/fs/binfmt_misc';
const QEMU_AARCH64_CONF = '/usr/lib/binfmt.d/qemu-aarch64.conf';
const HOLDERS = path.join(os.tmpdir(), 'voskel-reader-binfmt');

const LOCK_WAIT_MS = 60000;

function withLock(fn) {
  const lock = path.join(HOLDERS, 'lock');
  let deadline = Date.now() + LOCK_WAIT_MS;
  let broken = false;
  fs.mkdirSync(HOLDERS, { recursive: true });
  for (;;) {
    try {
      fs.mkdirSync(lock);
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      if (Date.now() > deadline) {
        // A holder that died with the lock leaves it behind: it is broken,
        // once. One that is back and held as long again is kept by
        // something else, which is not waited on for ever.
        if (broken) throw new Error(`cannot take ${lock}: held again for ${LOCK_WAIT_MS / 1000} s after it was broken`);
        fs.rmSync(lock, { recursive: true, force: true });
        broken = true;
        deadline = Date.now() + LOCK_WAIT_MS;
      }
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  }
  try {
    return fn();
  } finally {
    fs.rmSync(lock, { recursive: true, force: true });
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

const entry = path.join(BINFMT, 'qemu-aarch64');
const holder = path.join(HOLDERS, `pid-${process.pid}`);
const mark = (name) => fs.writeFileSync(path.join(HOLDERS, name), '');
const marked = (name) => fs.existsSync(path.join(HOLDERS, name));
let held = false;

function leave() {
  withLock(() => {
    fs.rmSync(holder, { force: true });
    const others = fs.readdirSync(HOLDERS).filter((name) => /^pid-\d+$/.test(name))
      .filter((name) => alive(Number(name.slice(4))));
    if (others.length > 0) return;
    try {
      if (marked('registered') && fs.existsSync(entry)) fs.writeFileSync(entry, '-1');
      if (marked('mounted')) spawnSync('umount', [BINFMT]);
    } catch (err) {
      console.error(`qemu: cannot undo the binfmt_misc set-up: ${err.message}`);
    }
    for (const name of ['registered', 'mounted']) fs.rmSync(path.join(HOLDERS, name), { force: true });
  });
}

function join() {
  withLock(() => {
    fs.writeFileSync(holder, '');
    if (!fs.existsSync(path.join(BINFMT, 'register'))) {
      const mounted = spawnSync('mount', ['-t', 'binfmt_misc', 'binfmt_misc', BINFMT], { encoding: 'utf8' });
      if (mounted.status !== 0) throw new Error(`cannot mount binfmt_misc: ${mounted.stderr.trim()}`);
      mark('mounted');
    }
    if (!fs.existsSync(entry)) {
      if (!fs.existsSync(QEMU_AARCH64_CONF)) throw new Error(`${QEMU_AARCH64_CONF} not found: install qemu-user-static`);
      fs.writeFileSync(path.join(BINFMT, 'register'), fs.readFileSync(QEMU_AARCH64_CONF, 'utf8').trim());
      mark('registered');
    }
  });
}

// Registers the entry for this process (mounting binfmt_misc first if
// needed), once however often it is called; it is left when the process
// exits, or earlier by release().
function hold() {
  if (held) return;
  try {
    join();
  } catch (err) {
    leave();
    throw err;
  }
  held = true;
  process.once('exit', release);
}

// Leaves the entry, undoing the set-up if no other process still uses it.
function release() {
  if (!held) return;
  held = false;
  process.removeListener('exit', release);
  leave();
}

module.exports = { hold, release };
