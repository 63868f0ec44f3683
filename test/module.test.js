'use strict';
// Each module file names exactly its two entry points, binds nothing it
// should not and is stripped; the checks are the ones the pack makes
// (scripts/lib/modules.js).
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { TARGETS } = require('../targets');
const { moduleProblems, strippedProblems, toolMissing } = require('../scripts/lib/modules');
const { scratch, skipIf } = require('./fixtures');

const root = path.join(__dirname, '..');
const host = `${process.platform}-${process.arch}`;
const fileOf = (target) => path.join(root, target.file);
const byName = Object.fromEntries(TARGETS.map((t) => [t.target, t]));

// The module of the Linux machine running the tests is always built by
// `npm test`; the others are checked wherever they have been built and their
// tables can be read.
function skipReason(target) {
  if (target.target === host && process.platform === 'linux') return false;
  if (!fs.existsSync(fileOf(target))) return `${target.file} not built`;
  const tool = toolMissing(target);
  return tool ? `${tool} not available` : false;
}

for (const target of TARGETS) {
  test(...skipIf(skipReason(target), `${target.file} exports the two entry points and binds only what it should`), () => {
    assert.deepStrictEqual(moduleProblems(target, fileOf(target)), []);
  });
}

test(...skipIf(process.platform !== 'linux' && 'Linux tools', 'the checks refuse a module built for another target'), (t) => {
  const cases = [
    ['linux-arm64', 'linux-x64', /not aarch64/],
    ['linux-x64', 'linux-arm64', /not x86_64/],
    ['win32-x64', 'linux-x64', /not a PE file/],
    ['linux-x64', 'win32-x64', /not an ELF file/],
    ['linux-x64-musl', 'linux-x64', /needs [^\n]*libc\.so\.6, not libc\.so alone[^]*binds versioned symbols/],
    ['linux-arm64-musl', 'linux-arm64', /needs [^\n]*libc\.so\.6, not libc\.so alone/],
    ['linux-x64', 'linux-x64-musl', /not linked against glibc/],
    ['linux-arm64-musl', 'linux-x64-musl', /not aarch64/],
  ];
  let checked = 0;
  for (const [name, builtFor, problem] of cases) {
    const target = byName[name];
    if (skipReason(byName[builtFor]) || toolMissing(target)) continue;
    assert.match(moduleProblems(target, fileOf(byName[builtFor])).join('\n'), problem);
    checked++;
  }
  assert.ok(checked > 0);
  // No Windows module here is built for arm64: a copy whose header says so.
  const pe = byName['win32-x64'];
  if (!skipReason(pe)) {
    const copy = path.join(scratch(t), pe.file);
    const bytes = fs.readFileSync(fileOf(pe));
    bytes.writeUInt16LE(0xaa64, bytes.readUInt32LE(0x3c) + 4);
    fs.writeFileSync(copy, bytes);
    assert.match(moduleProblems(pe, copy).join('\n'), /built for PE machine 0xaa64, not x86_64/);
  }
  assert.deepStrictEqual(moduleProblems(byName['linux-x64'], path.join(root, 'no-such.node')),
    ['no-such.node is missing']);
});

// The pack refuses a module that carries debug sections or a symbol table
// (a Release build links it without them; the memory check's sanitizer build
// keeps them). A debug section and a symbol are added to a copy, so that the
// check is seen to fire.
test(...skipIf(process.platform !== 'linux' && 'Linux tools',
  'the release check refuses a module with debug sections or symbols'), (t) => {
  const dir = scratch(t);
  let checked = 0;
  for (const target of TARGETS) {
    const objcopy = `${target.cpu}-${target.platform === 'win32' ? 'w64-mingw32' : 'linux-gnu'}-objcopy`;
    if (skipReason(target) || spawnSync(objcopy, ['--version'], { stdio: 'ignore' }).error) continue;
    const copy = path.join(dir, target.file);
    fs.copyFileSync(fileOf(target), copy);
    const notes = path.join(dir, 'notes');
    fs.writeFileSync(notes, 'not for users');
    const added = spawnSync(objcopy, ['--add-section', `.debug_notes=${notes}`, '--add-symbol', 'voskel_note=0', copy],
      { encoding: 'utf8' });
    assert.strictEqual(added.status, 0, added.stderr);

    const problems = strippedProblems(target, copy).join('\n');
    // PE section names hold eight bytes.
    assert.match(problems, /carries debug sections \(.*\.debug_n/, target.file);
    assert.match(problems, /carries a symbol table/, target.file);
    checked++;
  }
  assert.ok(checked > 0);
});
