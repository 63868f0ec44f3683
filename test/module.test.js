'use strict';
// Each module file names exactly its two entry points and binds nothing it
// should not; the checks are the ones the pack makes (scripts/lib/modules.js).
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const {
  TARGETS, moduleName, moduleProblems, strippedProblems, stripModule, toolMissing,
} = require('../scripts/lib/modules');
const { scratch, skipIf } = require('./fixtures');

const root = path.join(__dirname, '..');
const host = `${process.platform}-${process.arch}`;
const fileOf = (target) => path.join(root, moduleName(target));

// The module of the Linux machine running the tests is always built by
// `npm test`; the others are checked wherever they have been built and their
// tables can be read.
function skipReason(target) {
  if (target === host && process.platform === 'linux') return false;
  if (!fs.existsSync(fileOf(target))) return `${moduleName(target)} not built`;
  const tool = toolMissing(target);
  return tool ? `${tool} not available` : false;
}

for (const target of Object.keys(TARGETS)) {
  test(...skipIf(skipReason(target),
    `${moduleName(target)} exports the two entry points and binds only what it should`), () => {
      assert.deepStrictEqual(moduleProblems(target, fileOf(target)), []);
    });
}

test(...skipIf(process.platform !== 'linux' && 'Linux tools', 'the checks refuse a module built for another target'), () => {
  const cases = [
    ['linux-arm64', 'linux-x64', /not aarch64/],
    ['linux-x64', 'linux-arm64', /not x86-64/],
    ['win32-x64', 'linux-x64', /not a PE file/],
    ['linux-x64', 'win32-x64', /not an ELF file/],
    ['linux-x64-musl', 'linux-x64', /needs [^\n]*libc\.so\.6, not libc\.so alone[^]*binds versioned symbols/],
    ['linux-arm64-musl', 'linux-arm64', /needs [^\n]*libc\.so\.6, not libc\.so alone/],
    ['linux-x64', 'linux-x64-musl', /not linked against glibc/],
    ['linux-arm64-musl', 'linux-x64-musl', /not aarch64/],
  ];
  let checked = 0;
  for (const [target, builtFor, problem] of cases) {
    if (skipReason(builtFor) || toolMissing(target)) continue;
    assert.match(moduleProblems(target, fileOf(builtFor)).join('\n'), problem);
    checked++;
  }
  assert.ok(checked > 0);
  assert.deepStrictEqual(moduleProblems('linux-x64', path.join(root, 'no-such.node')),
    ['no-such.node is missing']);
});

// The pack strips every module it ships and refuses one that still carries
// debug sections or a symbol table. A debug section is added to a copy, so
// that the check is seen to fire even where the build made none.
test(...skipIf(process.platform !== 'linux' && 'Linux tools',
  'the release check refuses a module with debug sections or symbols until it is stripped'), (t) => {
  const dir = scratch(t);
  let checked = 0;
  for (const target of Object.keys(TARGETS)) {
    const { strip } = TARGETS[target];
    const objcopy = strip.replace(/strip$/, 'objcopy');
    if (skipReason(target) || spawnSync(objcopy, ['--version'], { stdio: 'ignore' }).error) continue;
    const copy = path.join(dir, moduleName(target));
    fs.copyFileSync(fileOf(target), copy);
    const notes = path.join(dir, 'notes');
    fs.writeFileSync(notes, 'not for users');
    const added = spawnSync(objcopy, ['--add-section', `.debug_notes=${notes}`, copy], { encoding: 'utf8' });
    assert.strictEqual(added.status, 0, added.stderr);

    const problems = strippedProblems(target, copy).join('\n');
    assert.match(problems, /carries debug sections \(.*\.debug_notes/, target);
    assert.match(problems, /carries a symbol table/, target);
    assert.strictEqual(stripModule(target, copy), null);
    assert.deepStrictEqual(strippedProblems(target, copy), [], target);
    // What the loader needs survives the strip.
    assert.deepStrictEqual(moduleProblems(target, copy), [], target);
    checked++;
  }
  assert.ok(checked > 0);
});
