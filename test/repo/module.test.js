'use strict';
// Each module file names exactly its two entry points, binds nothing it
// should not and is stripped; the checks are the ones the pack makes
// (scripts/shared/module-files.js).
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { TARGETS } = require('../../targets');
const { moduleProblems, strippedProblems, toolMissing } = require('../../scripts/shared/module-files');
const { scratch, skipIf } = require('../fixtures');

const root = path.join(__dirname, '..', '..');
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

test(...skipIf(process.platform !== 'linux' && 'Linux tools', 'the checks refuse a module built for another target'), () => {
  const cases = [
    ['linux-arm64', 'linux-x64', /not aarch64/],
    ['linux-x64', 'linux-arm64', /not x86_64/],
    ['win32-x64', 'linux-x64', /not a PE file/],
    ['win32-arm64', 'linux-arm64', /not a PE file/],
    ['linux-x64', 'win32-x64', /not an ELF file/],
    ['win32-arm64', 'win32-x64', /built for PE machine 0x8664, not aarch64 \(0xaa64\)/],
    ['win32-x64', 'win32-arm64', /built for PE machine 0xaa64, not x86_64 \(0x8664\)/],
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
  assert.deepStrictEqual(moduleProblems(byName['linux-x64'], path.join(root, 'no-such.node')),
    ['no-such.node is missing']);
});

// Each Windows module, altered in a copy where the PE reader must see it: a
// flag Windows needs cleared, relocations declared stripped, an import from
// another DLL, an export renamed, a Node-API import renamed to another
// function, and the file cut short. Each is checked where it has been built
// (a clone's npm test builds only the Linux module of its machine).
const PE_PATCHES = [
  ['no DYNAMIC_BASE', (b, pe) => b.writeUInt16LE(b.readUInt16LE(pe + 94) & ~0x40, pe + 94), /not marked DYNAMIC_BASE$/],
  ['no NX_COMPAT or HIGH_ENTROPY_VA', (b, pe) => b.writeUInt16LE(b.readUInt16LE(pe + 94) & ~0x120, pe + 94),
    /not marked HIGH_ENTROPY_VA, NX_COMPAT/],
  ['relocations stripped', (b, pe) => b.writeUInt16LE(b.readUInt16LE(pe + 22) | 1, pe + 22), /relocations stripped/],
  ['not a DLL', (b, pe) => b.writeUInt16LE(b.readUInt16LE(pe + 22) & ~0x2000, pe + 22), /not a DLL/],
  ['an import from another DLL', (b) => b.write('USER32.dll', b.indexOf('msvcrt.dll\0')),
    /imports from KERNEL32\.dll, USER32\.dll, node\.exe$/],
  ['an export renamed', (b) => b.write('v2', b.indexOf('napi_register_module_v1\0') + 21),
    /exports napi_register_module_v2, node_api_module_get_api_version_v1/],
  ['a Node-API import renamed', (b) => b.write('xapi', b.indexOf('napi_throw_error\0')),
    /binds xapi_throw_error from node\.exe, which is not Node-API/],
];
for (const target of TARGETS.filter((tg) => tg.platform === 'win32')) {
  test(...skipIf(skipReason(target), `the checks refuse a ${target.file} whose flags, imports or exports are wrong`), (t) => {
    const dir = scratch(t);
    const original = fs.readFileSync(fileOf(target));
    for (const [what, patch, problem] of PE_PATCHES) {
      const bytes = Buffer.from(original);
      patch(bytes, bytes.readUInt32LE(0x3c));
      const copy = path.join(dir, `${target.target}-${what.replace(/\W+/g, '-')}.node`);
      fs.writeFileSync(copy, bytes);
      assert.match(moduleProblems(target, copy).join('\n'), problem, `${target.file}: ${what}`);
    }
    const cut = path.join(dir, `${target.target}-cut.node`);
    fs.writeFileSync(cut, original.subarray(0, 0x400));
    assert.match(moduleProblems(target, cut).join('\n'), /^not a readable PE file: /, `${target.file}: cut short`);
  });
}

// The pack refuses a module that carries debug sections or a symbol table
// (a Release build links it without them; the memory check's sanitizer build
// keeps them). A debug section and a symbol are added to a copy, so that the
// check is seen to fire.
// Binutils adds a section and a symbol to ELF files and to x86-64 PE files;
// it has no objcopy for arm64 PE files, to which LLVM's adds a section but
// no symbol.
function injector(target) {
  const found = (tool) => !spawnSync(tool, ['--version'], { stdio: 'ignore' }).error;
  const binutils = `${target.cpu}-${target.platform === 'win32' ? 'w64-mingw32' : 'linux-gnu'}-objcopy`;
  if (found(binutils)) return { tool: binutils, symbol: true };
  if (target.platform === 'win32' && found('llvm-objcopy-14')) return { tool: 'llvm-objcopy-14', symbol: false };
  return null;
}

test(...skipIf(process.platform !== 'linux' && 'Linux tools',
  'the release check refuses a module with debug sections or symbols'), (t) => {
  const dir = scratch(t);
  let checked = 0;
  for (const target of TARGETS) {
    const objcopy = injector(target);
    if (skipReason(target) || !objcopy) continue;
    const copy = path.join(dir, target.file);
    fs.copyFileSync(fileOf(target), copy);
    const notes = path.join(dir, 'notes');
    fs.writeFileSync(notes, 'not for users');
    const added = spawnSync(objcopy.tool, ['--add-section', `.debug_notes=${notes}`,
      ...(objcopy.symbol ? ['--add-symbol', 'voskel_note=0'] : []), copy], { encoding: 'utf8' });
    assert.strictEqual(added.status, 0, added.stderr);

    const problems = strippedProblems(target, copy).join('\n');
    // binutils writes a PE section's name in eight bytes.
    assert.match(problems, /carries debug sections \(.*\.debug_n/, target.file);
    if (objcopy.symbol) assert.match(problems, /carries a symbol table/, target.file);
    checked++;
  }
  assert.ok(checked > 0);
});
