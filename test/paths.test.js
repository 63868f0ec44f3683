'use strict';
// Odd paths: names and paths at and past the system's length limits,
// trailing separators, dot components, relative forms, and names in any
// script or with control characters. Each behaves as the platform's own
// fs.readFileSync does, and none crashes.
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { read } = require('./binding');
const { asUnprivileged, assertRejects, runNode, scratch, skipIf } = require('./fixtures');

const posix = process.platform !== 'win32';
const posixOnly = !posix && 'POSIX path rules (byte limits, "/" only, any byte in a name)';

// The error code that fs.readFileSync gives for p, or null when it reads it.
function platformError(p) {
  try {
    fs.readFileSync(p);
    return null;
  } catch (err) {
    return err.code;
  }
}

test(...skipIf(posixOnly, 'names up to 255 bytes are read, longer ones fail like the platform'), async (t) => {
  const dir = scratch(t);
  // 255 bytes each, in one-, two-, three- and four-byte characters.
  const longest = ['a'.repeat(255), 'é'.repeat(127) + 'a', '漢'.repeat(85), '😀'.repeat(63) + 'abc'];
  for (const name of longest) {
    assert.strictEqual(Buffer.byteLength(name), 255);
    fs.writeFileSync(path.join(dir, name), name);
    assert.strictEqual((await read(path.join(dir, name))).toString(), name);
    const over = path.join(dir, name + 'x');
    assert.strictEqual(platformError(over), 'ENAMETOOLONG');
    await assertRejects(read(over), 'VOSKEL_FILE_OPEN_FAILED');
  }
});

test(...skipIf(posixOnly, 'paths up to the system limit are read, one byte more fails like the platform'), async (t) => {
  const dir = scratch(t);
  fs.writeFileSync(path.join(dir, 'f'), 'ascii end');
  fs.writeFileSync(path.join(dir, '😀'), 'four-byte end');
  // dir/././.../name padded to exactly `bytes` bytes with "./" and "/".
  const padded = (name, bytes) => {
    const room = bytes - Buffer.byteLength(dir) - 1 - Buffer.byteLength(name);
    return `${dir}/${'./'.repeat(room >> 1)}${room & 1 ? '/' : ''}${name}`;
  };
  for (const name of ['f', '😀']) {
    const fits = padded(name, 4095);
    assert.strictEqual(Buffer.byteLength(fits), 4095);
    assert.deepStrictEqual(await read(fits), fs.readFileSync(fits));
    for (const bytes of [4096, 4097, 4099]) {
      const over = padded(name, bytes);
      assert.strictEqual(platformError(over), 'ENAMETOOLONG');
      await assertRejects(read(over), 'VOSKEL_FILE_OPEN_FAILED');
    }
  }
  // Far past any limit, in every width of character.
  for (const huge of ['a'.repeat(100000), '/'.repeat(70000), '😀'.repeat(50000), `${dir}/${'é/'.repeat(40000)}`]) {
    await assertRejects(read(huge), 'VOSKEL_FILE_OPEN_FAILED');
  }
});

test(...skipIf(posixOnly, 'trailing separators, dot components and relative forms resolve like the platform'), async (t) => {
  // Leave the directory before it is removed (hooks run in order).
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'd'));
  fs.writeFileSync(path.join(dir, 'f'), 'top');
  fs.writeFileSync(path.join(dir, 'd', 'g'), 'inner');
  process.chdir(path.join(dir, 'd'));
  const base = path.basename(dir);
  const cases = [
    // [path, what read must give: content, or [message, code]]
    [`${dir}/f/`, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT'], 'ENOTDIR'],
    [`${dir}/f//`, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT'], 'ENOTDIR'],
    [`${dir}/f/.`, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT'], 'ENOTDIR'],
    [`${dir}/d/`, ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    [`${dir}/d//`, ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    [`${dir}/missing/`, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT'], 'ENOENT'],
    [`${dir}/missing//`, ['VOSKEL_FILE_OPEN_FAILED', 'ENOENT'], 'ENOENT'],
    ['.', ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    ['..', ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    ['/', ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    ['//', ['VOSKEL_FILE_OPEN_FAILED'], 'EISDIR'],
    [`${dir}//d///g`, 'inner'],
    [`${dir}/./d/../d/./g`, 'inner'],
    ['g', 'inner'],
    ['./g', 'inner'],
    ['../f', 'top'],
    [`../../${base}/d/g`, 'inner'],
    ['../d/../f', 'top'],
  ];
  for (const [p, want, platform] of cases) {
    assert.strictEqual(platformError(p), platform ?? null, `platform on ${p}`);
    if (typeof want === 'string') {
      assert.strictEqual((await read(p)).toString(), want, p);
    } else {
      await assertRejects(read(p), ...want);
    }
  }
});

// With trailing separators the platform follows a final link, and what it
// answers tells a link to a file, a dangling link and a link to a directory
// apart; read refuses each as the link it is, without a look at the target.
test(...skipIf(posixOnly, 'a final link written with trailing separators is refused as the link'), async (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'd'));
  fs.writeFileSync(path.join(dir, 'f'), 'target');
  fs.symlinkSync(path.join(dir, 'f'), path.join(dir, 'to-file'));
  fs.symlinkSync(path.join(dir, 'd'), path.join(dir, 'to-dir'));
  fs.symlinkSync(path.join(dir, 'gone'), path.join(dir, 'dangling'));
  fs.symlinkSync('to-dir', path.join(dir, 'to-link'));
  const cases = [
    // [name, what fs.readFileSync gives]
    ['to-file/', 'ENOTDIR'],
    ['to-file//', 'ENOTDIR'],
    ['dangling/', 'ENOENT'],
    ['to-dir/', 'EISDIR'],
    ['to-dir//', 'EISDIR'],
    ['to-link/', 'EISDIR'],
  ];
  for (const [name, platform] of cases) {
    const p = `${dir}/${name}`;
    assert.strictEqual(platformError(p), platform, `platform on ${p}`);
    await assertRejects(read(p), 'VOSKEL_FILE_UNSAFE');
  }
});

test('names in any script, or with control characters, are read back exactly', async (t) => {
  const dir = scratch(t);
  const names = [
    'é', 'e\u0301', '漢字', 'ひらがな', '😀', '👩‍👩‍👧', 'שלום', '\u202eevil.txt', '\ufeffbom', 'Ω≈ç√',
  ];
  // Windows forbids these characters in names, drops trailing spaces, and
  // takes CON, NUL and AUX for devices; here they are names like any other.
  if (posix) {
    names.push('new\nline', 'tab\tand\rreturn', '\x01\x1b[31m\x7f', 'back\\slash', 'a:b*?<>|"',
      ' leading and trailing ', 'CON', 'NUL', 'aux.txt');
  }
  for (const [i, name] of names.entries()) {
    fs.writeFileSync(path.join(dir, name), `content ${i}`);
  }
  for (const [i, name] of names.entries()) {
    assert.strictEqual((await read(path.join(dir, name))).toString(), `content ${i}`, JSON.stringify(name));
  }
  // Precomposed and decomposed é are two names here; read never normalises.
  if (posix) {
    fs.unlinkSync(path.join(dir, 'e\u0301'));
    assert.strictEqual(platformError(path.join(dir, 'e\u0301')), 'ENOENT');
    await assertRejects(read(path.join(dir, 'e\u0301')), 'VOSKEL_FILE_OPEN_FAILED', 'ENOENT');
  }
});

test(...skipIf(posixOnly || (process.getuid() !== 0 && 'needs root to run the read as another user'),
  'a directory the caller may not search fails without claiming the file is missing'), (t) => {
  const dir = scratch(t);
  fs.chmodSync(dir, 0o755);
  const closed = path.join(dir, 'closed');
  fs.mkdirSync(closed, { mode: 0o700 });
  fs.writeFileSync(path.join(closed, 'f'), 'behind a closed directory');
  const { moduleCopy, options } = asUnprivileged(dir);
  // Its arguments are counted from the end: Deno's -e puts an entry of its own
  // before them.
  const probe = `const fs = require('fs');
    const p = process.argv.at(-1);
    let platform = 'read';
    try { fs.readFileSync(p); } catch (e) { platform = e.code; }
    require(process.argv.at(-2)).read(p).then(() => console.log(platform, 'read'),
      (e) => console.log(platform, e.message, 'code' in e ? e.code : 'none'));`;
  const result = runNode(['-e', probe, moduleCopy, path.join(closed, 'f')], options);
  assert.strictEqual(result.stderr, '');
  assert.strictEqual(result.stdout.trim(), 'EACCES VOSKEL_FILE_OPEN_FAILED none');
});
