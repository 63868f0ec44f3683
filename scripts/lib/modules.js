'use strict';
// The module files the package ships and what each one's tables must show,
// for the tests and for the pack alike.
//
// moduleProblems(target, file) returns a list of what is wrong with the
// file, empty when it passes; toolMissing(target) names the program that
// reading its tables needs when that program cannot be run here.
// strippedProblems(target, file) says what a released module must not carry
// (debug sections, a symbol table) and stripModule(target, file) removes it:
// the modules built here keep their symbols for profilers and valgrind, the
// ones that ship do not.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// The oldest glibc that Node.js 20 runs on; a module needing a newer one
// fails to load there.
const GLIBC_MAX = [2, 28];

// A musl module is held to the musl it is built with (Debian's musl-tools
// and musl-dev:arm64): every symbol it binds must be one that musl's libc.so
// defines, or Node-API's.
const TARGETS = {
  'linux-x64': { format: 'elf', machine: 62, machineName: 'x86-64', tool: 'nm', strip: 'strip' },
  'linux-arm64': { format: 'elf', machine: 183, machineName: 'aarch64', tool: 'nm',
    strip: 'aarch64-linux-gnu-strip' },
  'win32-x64': { format: 'pe', tool: 'x86_64-w64-mingw32-objdump', strip: 'x86_64-w64-mingw32-strip' },
  'linux-x64-musl': { format: 'elf', machine: 62, machineName: 'x86-64', tool: 'nm', strip: 'strip',
    musl: { libc: '/usr/lib/x86_64-linux-musl/libc.so', loader: 'ld-musl-x86_64.so.1' } },
  'linux-arm64-musl': { format: 'elf', machine: 183, machineName: 'aarch64', tool: 'nm',
    strip: 'aarch64-linux-gnu-strip',
    musl: { libc: '/usr/lib/aarch64-linux-musl/libc.so', loader: 'ld-musl-aarch64.so.1' } },
};

const moduleName = (target) => `voskel-reader-${target}.node`;

function run(tool, args) {
  const result = spawnSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.error) return { problem: `cannot run ${tool}: ${result.error.message}` };
  if (result.status !== 0) return { problem: `${tool} ${args.join(' ')} failed: ${result.stderr.trim()}` };
  return { stdout: result.stdout };
}

function toolMissing(target) {
  const { tool } = TARGETS[target];
  const result = spawnSync(tool, ['--version'], { stdio: 'ignore' });
  return result.error ? tool : null;
}

// The ELF header: a 64-bit little-endian shared object for the machine.
function elfHeaderProblems(file, { machine, machineName }) {
  const head = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  let got;
  try {
    got = fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (got < head.length || head.readUInt32BE(0) !== 0x7f454c46) return ['not an ELF file'];
  const problems = [];
  if (head[4] !== 2 || head[5] !== 1) problems.push('not a 64-bit little-endian ELF file');
  if (head.readUInt16LE(16) !== 3) problems.push('not a shared object');
  if (head.readUInt16LE(18) !== machine) {
    problems.push(`built for ELF machine ${head.readUInt16LE(18)}, not ${machineName} (${machine})`);
  }
  return problems;
}

function elfProblems(file, expected) {
  const problems = elfHeaderProblems(file, expected);
  if (problems.length > 0) return problems;

  const defined = run('nm', ['-D', '--defined-only', file]);
  if (defined.problem) return [defined.problem];
  const exported = defined.stdout.trim().split('\n').map((line) => line.split(' ').pop()).sort();
  if (exported.join() !== ENTRY_POINTS.join()) problems.push(`exports ${exported.join(', ')}`);

  const undefinedSyms = run('nm', ['-D', '--undefined-only', file]);
  if (undefinedSyms.problem) return [...problems, undefinedSyms.problem];
  if (expected.musl) return [...problems, ...muslProblems(file, undefinedSyms.stdout, expected.musl)];
  const versions = [...undefinedSyms.stdout.matchAll(/@GLIBC_(\d+)\.(\d+)/g)]
    .map((m) => [Number(m[1]), Number(m[2])]);
  if (versions.length === 0) problems.push('binds no versioned glibc symbol: not linked against glibc');
  for (const [major, minor] of versions) {
    if (major > GLIBC_MAX[0] || (major === GLIBC_MAX[0] && minor > GLIBC_MAX[1])) {
      problems.push(`needs GLIBC_${major}.${minor}, newer than ${GLIBC_MAX.join('.')}`);
    }
  }
  return [...new Set(problems)];
}

// A musl module needs musl's libc.so alone (its loader's name is the same
// library), binds no versioned symbol, and binds nothing but Node-API and
// what that libc.so defines: a glibc-only or C++ runtime symbol, or one that
// musl added after the one built with, would fail to load.
function muslProblems(file, undefinedText, { libc, loader }) {
  const problems = [];
  const dynamic = run('readelf', ['-d', file]);
  if (dynamic.problem) return [dynamic.problem];
  const needed = [...dynamic.stdout.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const stray = needed.filter((name) => name !== 'libc.so' && name !== loader);
  if (stray.length > 0 || needed.length === 0) problems.push(`needs ${needed.join(', ') || 'no library'}, not libc.so alone`);

  const bound = undefinedText.split('\n').map((line) => /^\s+([UwV])\s+(\S+)$/.exec(line)).filter(Boolean);
  const versioned = bound.filter(([, , name]) => name.includes('@')).map(([, , name]) => name);
  if (versioned.length > 0) problems.push(`binds versioned symbols ${versioned.join(', ')}`);
  if (!fs.existsSync(libc)) return [...problems, `${libc} not found: install musl-tools and musl-dev:arm64`];
  const defined = run('nm', ['-D', '--defined-only', libc]);
  if (defined.problem) return [...problems, defined.problem];
  const inLibc = new Set(defined.stdout.trim().split('\n').map((line) => line.split(' ').pop()));
  const foreign = bound.filter(([, kind, name]) => kind === 'U' && !name.includes('@') &&
    !/^(napi|node_api)_/.test(name) && !inLibc.has(name)).map(([, , name]) => name);
  if (foreign.length > 0) problems.push(`binds ${foreign.join(', ')}, which musl's libc.so does not define`);
  return problems;
}

// A PE DLL for x64 that exports the two entry points and imports Node-API
// from the host image "node.exe" by its exact name, in the ordinary import
// table. Debian's mingw-w64 links the C runtime from msvcrt.dll.
function peProblems(file) {
  const dump = run(TARGETS['win32-x64'].tool, ['-p', file]);
  if (dump.problem) return [dump.problem];
  const text = dump.stdout;
  if (!/file format pei-x86-64/.test(text)) return ['not a PE file for x86-64'];
  const problems = [];
  if (!/^Characteristics [^\n]*(\n\t[^\n]*)*\n\tDLL$/m.test(text)) problems.push('not a DLL');

  const table = text.split('[Ordinal/Name Pointer] Table')[1];
  const exported = (table ? table.split('\n\n')[0] : '').split('\n')
    .map((line) => /^\s*\[\s*\d+\]\s+(\S+)$/.exec(line)).filter(Boolean)
    .map((m) => m[1]).sort();
  if (exported.join() !== ENTRY_POINTS.join()) problems.push(`exports ${exported.join(', ') || 'nothing'}`);

  const dlls = [...text.matchAll(/^\tDLL Name: (\S+)$/gm)].map((m) => m[1]).sort();
  if (dlls.join() !== 'KERNEL32.dll,msvcrt.dll,node.exe') problems.push(`imports from ${dlls.join(', ')}`);
  if (!/^Entry d 0+ 0+ Delay Import Directory$/m.test(text)) problems.push('has delay-load imports');
  return problems;
}

function moduleProblems(target, file) {
  const expected = TARGETS[target];
  if (!expected) return [`no such target ${target}`];
  if (!fs.existsSync(file)) return [`${path.basename(file)} is missing`];
  return expected.format === 'elf' ? elfProblems(file, expected) : peProblems(file);
}

// Debug sections and a symbol table only make the file larger for users: the
// loader needs the dynamic symbols (ELF) or the export table (PE), which
// stripping keeps. readelf reads ELF files of any machine.
function strippedProblems(target, file) {
  const expected = TARGETS[target];
  if (!expected) return [`no such target ${target}`];
  if (!fs.existsSync(file)) return [`${path.basename(file)} is missing`];
  const pe = expected.format === 'pe';
  const dump = pe ? run(expected.tool, ['-h', '-p', file]) : run('readelf', ['-S', '-W', file]);
  if (dump.problem) return [dump.problem];
  const names = pe
    ? [...dump.stdout.matchAll(/^\s*\d+ (\S+)\s+[0-9a-f]{8}\s/gm)].map((m) => m[1])
    : [...dump.stdout.matchAll(/^\s*\[\s*\d+\] (\S+)/gm)].map((m) => m[1]);
  const problems = [];
  const debug = names.filter((name) => name.startsWith('.debug'));
  if (debug.length > 0) problems.push(`carries debug sections (${debug.join(', ')})`);
  const symbols = pe ? !/^\tsymbols stripped$/m.test(dump.stdout) : names.includes('.symtab');
  if (symbols) problems.push('carries a symbol table');
  return problems;
}

// Strips `file` in place with the binutils of its target; returns a problem
// or null.
function stripModule(target, file) {
  const stripped = run(TARGETS[target].strip, ['--strip-all', file]);
  return stripped.problem || null;
}

module.exports = {
  TARGETS, ENTRY_POINTS, GLIBC_MAX, moduleName, moduleProblems, strippedProblems, stripModule, toolMissing,
};
