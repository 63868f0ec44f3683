'use strict';
// Properties of the JavaScript boundary, over generated arguments and paths:
// an invalid call throws the one intake error and nothing else, a valid one
// returns a promise that settles with a Buffer or one of the module's coded
// errors, and a path is read exactly as the platform resolves it.
const assert = require('assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');
const fc = require('fast-check');

const { read } = require('./binding');
const { CODES, scratch, assertCoded, skipIf } = require('./fixtures');

const posix = process.platform !== 'win32';
const REJECTIONS = CODES.filter((c) => c !== 'VOSKEL_FILE_INVALID_REQUEST');

// Any single UTF-16 code unit, lone surrogates included.
const codeUnit = fc.integer({ min: 0, max: 0xffff }).map((u) => String.fromCharCode(u));
const anyString = fc.oneof(
  fc.string({ unit: 'grapheme', maxLength: 12 }),
  fc.string({ unit: 'binary', maxLength: 12 }),
  fc.string({ unit: 'binary-ascii', maxLength: 12 }),
  fc.string({ unit: codeUnit, maxLength: 12 }),
);
// Values that a converting intake would turn into some path, or that would
// throw something else while being converted.
const converting = fc.constantFrom(
  new String('package.json'), Object('x'), ['package.json'], Buffer.from('package.json'),
  { toString() { throw new Error('converted'); } },
  { [Symbol.toPrimitive]() { return 'package.json'; } },
  Symbol('package.json'), 12n, () => 'package.json', new URL('file:///etc/hostname'),
);
const argument = fc.oneof(
  anyString,
  fc.tuple(anyString, fc.constantFrom('\0'), anyString).map((parts) => parts.join('')),
  fc.anything({ withBoxedValues: true, withMap: true, withSet: true, withTypedArray: true, withBigInt: true }),
  converting,
);

function isValidPath(value) {
  return typeof value === 'string' && value.length > 0 && !value.includes('\0');
}

// Settles `promise` and checks that the outcome is one the module may give.
async function assertSettlesWell(promise) {
  assert.ok(promise instanceof Promise, 'a valid call returns a promise');
  try {
    assert.ok(Buffer.isBuffer(await promise), 'resolves with a Buffer');
  } catch (err) {
    if (err instanceof assert.AssertionError) throw err;
    assert.ok(err instanceof Error, `rejects with an Error, not ${err}`);
    assert.ok(REJECTIONS.includes(err.message), `unknown message ${err.message}`);
    if ('code' in err) {
      assert.strictEqual(err.code, 'ENOENT');
      assert.strictEqual(err.message, 'VOSKEL_FILE_OPEN_FAILED');
    }
  }
}

test('any call either throws VOSKEL_FILE_INVALID_REQUEST or settles with a Buffer or a coded Error', async (t) => {
  // Generated strings are relative paths: keep them inside an empty
  // directory, and leave it before it is removed (hooks run in order).
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  process.chdir(scratch(t));
  const args = fc.oneof(
    { weight: 4, arbitrary: fc.tuple(argument) },
    { weight: 1, arbitrary: fc.array(argument, { maxLength: 5 }) },
  );
  await fc.assert(fc.asyncProperty(args, async (list) => {
    let promise;
    try {
      promise = read(...list);
    } catch (err) {
      assert.ok(!(list.length === 1 && isValidPath(list[0])), `a valid call threw ${err}`);
      assertCoded(err, 'VOSKEL_FILE_INVALID_REQUEST');
      return;
    }
    assert.ok(list.length === 1 && isValidPath(list[0]), 'an invalid call was accepted');
    await assertSettlesWell(promise);
  }), { numRuns: 10000 });
});

// Names that the file system can hold: one component, at most 255 bytes.
const fileName = anyString.filter((n) => n.length > 0 && n !== '.' && n !== '..' &&
  !/[/\0]/.test(n) && Buffer.byteLength(n) <= 255);

test(...skipIf(!posix && 'names with control characters are POSIX only', 'a file with any name is read back exactly'), async (t) => {
  const dir = scratch(t);
  let serial = 0;
  await fc.assert(fc.asyncProperty(fileName.filter((n) => n.isWellFormed()), async (name) => {
    const file = path.join(dir, name);
    const content = Buffer.from(`file ${serial++}: ${name}`);
    fs.writeFileSync(file, content);
    try {
      assert.deepStrictEqual(await read(file), content);
    } finally {
      fs.unlinkSync(file);
    }
  }), { numRuns: 2000 });
});

// Names that hold at least one lone surrogate.
const loneSurrogate = fc.integer({ min: 0xd800, max: 0xdfff }).map((u) => String.fromCharCode(u));
const surrogateName = fc.tuple(anyString, loneSurrogate, anyString).map((parts) => parts.join(''))
  .filter((n) => !n.isWellFormed() && !/[/\0]/.test(n) && n.length > 0 && Buffer.byteLength(n) <= 255);

// Each path is built by concatenation: Bun's path.join and path.resolve
// put U+FFFD in place of a lone surrogate, which would hide the case there.
test(...skipIf(!posix && 'names with control characters are POSIX only', 'a lone surrogate reads no other file'), async (t) => {
  const dir = scratch(t);
  await fc.assert(fc.asyncProperty(surrogateName, async (name) => {
    // The platform would write U+FFFD for the lone surrogate; that is
    // another name, and its file must not be read in this one's place.
    const other = path.join(dir, name.toWellFormed());
    fs.writeFileSync(other, 'not this file');
    try {
      await assert.rejects(read(`${dir}${path.sep}${name}`), (err) => {
        assertCoded(err, 'VOSKEL_FILE_OPEN_FAILED');
        return true;
      });
    } finally {
      fs.unlinkSync(other);
    }
  }), { numRuns: 500 });
});

// What the README tells users of each runtime: Bun's path functions turn a
// lone surrogate into U+FFFD, so the joined path is well formed and names
// the other file, and only a check of the component before joining sees it.
test(...skipIf(!posix && 'a Windows file name may hold a lone surrogate',
  'path.join keeps a lone surrogate, except in Bun, where it becomes U+FFFD'), async (t) => {
  const dir = scratch(t);
  const name = 'x\ud800';
  fs.writeFileSync(path.join(dir, 'x\ufffd'), 'the U+FFFD file');
  assert.strictEqual(name.isWellFormed(), false);
  for (const joined of [path.join(dir, name), path.resolve(dir, name)]) {
    if (process.versions.bun) {
      assert.strictEqual(joined, `${dir}${path.sep}x\ufffd`);
      assert.strictEqual((await read(joined)).toString(), 'the U+FFFD file');
    } else {
      assert.strictEqual(joined, `${dir}${path.sep}${name}`);
      await assert.rejects(read(joined), (err) => {
        assertCoded(err, 'VOSKEL_FILE_OPEN_FAILED');
        return true;
      });
    }
  }
});

// What the module must give for a path, from the platform's own view of it.
function platformOutcome(p) {
  // A final link is refused whatever it points to, also when trailing
  // separators would make the platform follow it.
  const name = p.replace(/(?<=.)\/+$/, '');
  if (name !== p) {
    try {
      if (fs.lstatSync(name).isSymbolicLink()) return { message: 'VOSKEL_FILE_UNSAFE' };
    } catch {
      // what the name itself gives, below
    }
  }
  let st;
  try {
    st = fs.lstatSync(p);
  } catch (err) {
    const missing = err.code === 'ENOENT' || err.code === 'ENOTDIR';
    return missing ? { message: 'VOSKEL_FILE_OPEN_FAILED', code: 'ENOENT' } : { message: 'VOSKEL_FILE_OPEN_FAILED' };
  }
  if (st.isFile()) return { content: fs.readFileSync(p) };
  if (st.isDirectory()) return { message: 'VOSKEL_FILE_OPEN_FAILED' };
  return { message: 'VOSKEL_FILE_UNSAFE' };
}

test(...skipIf(!posix && 'needs POSIX links and FIFOs', 'generated paths in a small tree resolve as the platform resolves them'), async (t) => {
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  const dir = scratch(t);
  fs.writeFileSync(path.join(dir, 'f'), 'top file');
  fs.mkdirSync(path.join(dir, 'd'));
  fs.writeFileSync(path.join(dir, 'd', 'g'), 'inner file');
  fs.symlinkSync('f', path.join(dir, 'l'));
  fs.symlinkSync('d', path.join(dir, 'ld'));
  fs.symlinkSync('gone', path.join(dir, 'dangling'));
  fs.symlinkSync('d/g', path.join(dir, 'lg'));
  execFileSync('mkfifo', [path.join(dir, 'p')]);
  process.chdir(dir);

  const segment = fc.constantFrom('f', 'd', 'g', 'l', 'ld', 'lg', 'p', 'dangling', '.', '..', 'x', '');
  const generated = fc.record({
    absolute: fc.boolean(),
    segments: fc.array(segment, { minLength: 1, maxLength: 4 }),
    trailing: fc.boolean(),
  }).map(({ absolute, segments, trailing }) =>
    (absolute ? dir + '/' : '') + segments.join('/') + (trailing ? '/' : ''))
    .filter((p) => p.length > 0);
  await fc.assert(fc.asyncProperty(generated, async (p) => {
    const want = platformOutcome(p);
    let got;
    try {
      got = { content: await read(p) };
    } catch (err) {
      got = 'code' in err ? { message: err.message, code: err.code } : { message: err.message };
    }
    assert.deepStrictEqual(got, want, p);
  }), { numRuns: 3000 });
});
