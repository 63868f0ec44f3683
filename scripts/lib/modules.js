'use strict';
// What each module file of targets.js must show, for the tests and for the
// pack alike: built for its target's machine and C library, exporting exactly
// the two Node-API entry points, binding only what it may, and stripped.
//
// Each function takes a target of targets.js's TARGETS. moduleProblems and
// strippedProblems return a list of what is wrong with the file, empty when
// it passes; toolMissing names the program that reading its tables needs
// when that program cannot be run here; muslLoader is the name of musl's
// loader for the target.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const { LIBC_MINIMUM } = require('../../targets');

const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// A glibc module needing a newer glibc than the oldest one claimed fails to
// load there.
const GLIBC_MAX = LIBC_MINIMUM.glibc.split('.').map(Number);

// Binutils read ELF files of any machine; a PE file needs mingw's objdump.
const isPe = (target) => target.platform === 'win32';
const tableTool = (target) => (isPe(target) ? `${target.cpu}-w64-mingw32-objdump` : 'nm');

// A musl module is held to the musl it is built with (Debian's musl-tools
// and musl-dev:arm64): every symbol it binds must be one that musl's libc.so
// defines, or Node-API's.
const muslLibc = (target) => `/usr/lib/${target.cpu}-linux-musl/libc.so`;
const muslLoader = (target) => `ld-musl-${target.cpu}.so.1`;

function run(tool, args) {
  const result = spawnSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.error) return { problem: `cannot run ${tool}: ${result.error.message}` };
  if (result.status !== 0) return { problem: `${tool} ${args.join(' ')} failed: ${result.stderr.trim()}` };
  return { stdout: result.stdout };
}

function toolMissing(target) {
  const tool = tableTool(target);
  const result = spawnSync(tool, ['--version'], { stdio: 'ignore' });
  return result.error ? tool : null;
}

function readHead(file, length) {
  const head = Buffer.alloc(length);
  const fd = fs.openSync(file, 'r');
  try {
    return head.subarray(0, fs.readSync(fd, head, 0, length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// The ELF header: a 64-bit little-endian shared object for the machine.
function elfHeaderProblems(file, { cpu, machine }) {
  const head = readHead(file, 20);
  if (head.length < 20 || head.readUInt32BE(0) !== 0x7f454c46) return ['not an ELF file'];
  const problems = [];
  if (head[4] !== 2 || head[5] !== 1) problems.push('not a 64-bit little-endian ELF file');
  if (head.readUInt16LE(16) !== 3) problems.push('not a shared object');
  if (head.readUInt16LE(18) !== machine) {
    problems.push(`built for ELF machine ${head.readUInt16LE(18)}, not ${cpu} (${machine})`);
  }
  return problems;
}

function elfProblems(file, target) {
  const problems = elfHeaderProblems(file, target);
  if (problems.length > 0) return problems;

  const defined = run('nm', ['-D', '--defined-only', file]);
  if (defined.problem) return [defined.problem];
  const exported = defined.stdout.trim().split('\n').map((line) => line.split(' ').pop()).sort();
  if (exported.join() !== ENTRY_POINTS.join()) problems.push(`exports ${exported.join(', ')}`);

  const undefinedSyms = run('nm', ['-D', '--undefined-only', file]);
  if (undefinedSyms.problem) return [...problems, undefinedSyms.problem];
  if (target.libc === 'musl') return [...problems, ...muslProblems(file, undefinedSyms.stdout, target)];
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
function muslProblems(file, undefinedText, target) {
  const libc = muslLibc(target);
  const loader = muslLoader(target);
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

// A PE DLL for the machine that exports the two entry points and imports
// Node-API from the host image "node.exe" by its exact name, in the ordinary
// import table. Debian's mingw-w64 links the C runtime from msvcrt.dll.
function peProblems(file, target) {
  const head = readHead(file, 4096);
  const at = head.length >= 64 && head.readUInt16LE(0) === 0x5a4d ? head.readUInt32LE(60) : -1;
  if (at < 0 || at + 6 > head.length || head.readUInt32BE(at) !== 0x50450000) return ['not a PE file'];
  if (head.readUInt16LE(at + 4) !== target.machine) {
    return [`built for PE machine 0x${head.readUInt16LE(at + 4).toString(16)}, ` +
      `not ${target.cpu} (0x${target.machine.toString(16)})`];
  }
  const dump = run(tableTool(target), ['-p', file]);
  if (dump.problem) return [dump.problem];
  const text = dump.stdout;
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
  if (!fs.existsSync(file)) return [`${path.basename(file)} is missing`];
  return isPe(target) ? peProblems(file, target) : elfProblems(file, target);
}

// Debug sections and a symbol table only make the file larger for users: the
// loader needs the dynamic symbols (ELF) or the export table (PE), which
// stripping keeps. readelf reads ELF files of any machine.
function strippedProblems(target, file) {
  if (!fs.existsSync(file)) return [`${path.basename(file)} is missing`];
  const pe = isPe(target);
  const dump = pe ? run(tableTool(target), ['-h', '-p', file]) : run('readelf', ['-S', '-W', file]);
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

module.exports = { moduleProblems, strippedProblems, toolMissing, muslLoader };
