#!/usr/bin/env node
// Drives read() through every outcome many times, for the memory checks
// (scripts/checks/memory.js runs it under valgrind). Checks every result and
// prints how often each outcome was seen; exits non-zero on a wrong one.
//
//   node scripts/checks/memory-workload.js [rounds] [large-rounds]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const { read } = require(path.resolve(__dirname, '..', '..'));

const rounds = Number(process.argv[2] || 200);
const largeRounds = Number(process.argv[3] || 1);
const MAX = 512 * 1024 * 1024;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-memory-'));
const counts = {};
let wrong = 0;

function count(name, ok, detail) {
  counts[name] = (counts[name] || 0) + 1;
  if (!ok) {
    wrong++;
    if (wrong <= 10) console.error(`memory-workload: wrong outcome for ${name}: ${detail}`);
  }
}

function content(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 7 + (i >> 9)) & 0xff;
  return b;
}

function expectReject(name, file, message, code) {
  return read(file).then(
    (b) => count(name, false, `resolved with ${b.length} bytes`),
    (e) => count(name, e.message === message && e.code === code, `${e.message} ${e.code}`));
}

function expectThrow(name, call) {
  try {
    call();
    count(name, false, 'did not throw');
  } catch (e) {
    count(name, e.message === 'VOSKEL_FILE_INVALID_REQUEST' && e.code === undefined, e.message);
  }
}

async function main() {
  const sizes = [0, 1, 4096, 65535, 65536, 65537, 300001, 1048576 + 3];
  const files = sizes.map((size) => {
    const file = path.join(dir, `plain-${size}`);
    const bytes = content(size);
    fs.writeFileSync(file, bytes);
    return { size, file, bytes };
  });
  fs.mkdirSync(path.join(dir, 'directory'));
  fs.symlinkSync(files[1].file, path.join(dir, 'link'));
  fs.symlinkSync(path.join(dir, 'directory'), path.join(dir, 'dirlink'));
  execFileSync('mkfifo', [path.join(dir, 'fifo')]);
  const large = path.join(dir, 'too-large');
  fs.closeSync(fs.openSync(large, 'w'));
  fs.truncateSync(large, MAX + 1);  // sparse: costs no disk

  for (let r = 0; r < rounds; r++) {
    const pending = [];
    for (const f of files) {
      if (f.size > 65537 && r % 10 !== 0) continue;  // the large ones less often
      pending.push(read(f.file).then(
        (b) => count(`resolve ${f.size}`, Buffer.isBuffer(b) && b.equals(f.bytes), `${b.length} bytes`),
        (e) => count(`resolve ${f.size}`, false, e.message)));
    }
    pending.push(expectReject('missing', path.join(dir, 'nothing'), 'VOSKEL_FILE_OPEN_FAILED', 'ENOENT'));
    pending.push(expectReject('missing directory', path.join(dir, 'no', 'file'),
      'VOSKEL_FILE_OPEN_FAILED', 'ENOENT'));
    pending.push(expectReject('directory', path.join(dir, 'directory'), 'VOSKEL_FILE_OPEN_FAILED', undefined));
    pending.push(expectReject('directory link', path.join(dir, 'dirlink'), 'VOSKEL_FILE_UNSAFE', undefined));
    pending.push(expectReject('file link', path.join(dir, 'link'), 'VOSKEL_FILE_UNSAFE', undefined));
    pending.push(expectReject('fifo', path.join(dir, 'fifo'), 'VOSKEL_FILE_UNSAFE', undefined));
    pending.push(expectReject('device', '/dev/zero', 'VOSKEL_FILE_UNSAFE', undefined));
    pending.push(expectReject('unpaired surrogate', path.join(dir, 'x\ud800'),
      'VOSKEL_FILE_OPEN_FAILED', undefined));
    expectThrow('no argument', () => read());
    expectThrow('two arguments', () => read(files[1].file, files[1].file));
    expectThrow('number', () => read(42));
    expectThrow('empty', () => read(''));
    expectThrow('NUL', () => read(`${files[1].file}\0x`));
    await Promise.all(pending);
  }
  for (let r = 0; r < largeRounds; r++) {
    await expectReject('too large', large, 'VOSKEL_FILE_TOO_LARGE', undefined);
  }
}

main().then(() => {
  fs.rmSync(dir, { recursive: true, force: true });
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  for (const [name, n] of Object.entries(counts)) console.log(`  ${String(n).padStart(7)}  ${name}`);
  console.log(`memory-workload: ${total} calls, ${wrong} wrong`);
  process.exit(wrong === 0 ? 0 : 1);
}, (e) => {
  fs.rmSync(dir, { recursive: true, force: true });
  console.error(e);
  process.exit(1);
});
