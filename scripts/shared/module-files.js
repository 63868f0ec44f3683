'use strict';
// What each module file of targets.js must show, for the tests and for the
// pack alike: built for its target's machine and C library, exporting exactly
// the two Node-API entry points, binding only what it may, and stripped.
//
// Each function takes a target of targets.js's TARGETS. moduleProblems and
// strippedProblems return a list of what is wrong with the file, empty when
// it passes; toolMissing names the program that reading its tables needs
// when that program cannot be run here (binutils for ELF; PE files, of any
// machine, are read here, since binutils read no arm64 PE file); muslLoader
// is the name of musl's loader for the target.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const { LIBC_MINIMUM } = require('../../targets');

const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// A glibc module needing a newer glibc than the oldest one claimed fails to
// load there.
const GLIBC_MAX = LIBC_MINIMUM.glibc.split('.').map(Number);

const isPe = (target) => target.platform === 'win32';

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
  if (isPe(target)) return null;
  const result = spawnSync('nm', ['--version'], { stdio: 'ignore' });
  return result.error ? 'nm' : null;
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

// --- PE ----------------------------------------------------------------------

// The COFF header's Characteristics and the optional header's
// DllCharacteristics that a module must carry: a DLL, relocatable, loaded
// anywhere in the 64-bit address space (as Windows on arm64 requires, and as
// node.exe itself is marked), never executing its data.
const IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
const IMAGE_FILE_DLL = 0x2000;
const DLL_FLAGS = { HIGH_ENTROPY_VA: 0x0020, DYNAMIC_BASE: 0x0040, NX_COMPAT: 0x0100 };
// Data directories, by index.
const DIR = { export: 0, import: 1, debug: 6, delayImport: 13 };

// What the checks need of a PE32+ image: its header fields, sections, the
// names it exports and, for each DLL it imports from, the names it binds
// ('#N' for an ordinal). Throws on a file that is not one, or is cut short.
function readPe(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 64 || bytes.readUInt16LE(0) !== 0x5a4d) throw new Error('not a PE file');
  const at = bytes.readUInt32LE(60);
  if (at + 24 > bytes.length || bytes.readUInt32BE(at) !== 0x50450000) throw new Error('not a PE file');
  const coff = at + 4;
  const optional = coff + 20;
  const image = {
    machine: bytes.readUInt16LE(coff),
    symbolTable: bytes.readUInt32LE(coff + 8),
    symbolCount: bytes.readUInt32LE(coff + 12),
    characteristics: bytes.readUInt16LE(coff + 18),
  };
  if (bytes.readUInt16LE(optional) !== 0x20b) throw new Error('not a 64-bit (PE32+) image');
  image.dllCharacteristics = bytes.readUInt16LE(optional + 70);
  const dirCount = bytes.readUInt32LE(optional + 108);
  image.directories = Array.from({ length: dirCount }, (_, i) => ({
    rva: bytes.readUInt32LE(optional + 112 + 8 * i), size: bytes.readUInt32LE(optional + 116 + 8 * i),
  }));
  const directory = (index) => image.directories[index] || { rva: 0, size: 0 };

  const cString = (offset) => {
    const end = bytes.indexOf(0, offset);
    if (end < 0) throw new RangeError('a name runs past the end of the file');
    return bytes.toString('latin1', offset, end);
  };
  // A name longer than eight bytes is "/N": offset N in the string table,
  // which follows the symbol table.
  const strings = image.symbolTable + 18 * image.symbolCount;
  const sectionsAt = optional + bytes.readUInt16LE(coff + 16);
  image.sections = Array.from({ length: bytes.readUInt16LE(coff + 2) }, (_, i) => {
    const header = sectionsAt + 40 * i;
    let name = bytes.toString('latin1', header, header + 8).replace(/\0.*$/s, '');
    if (/^\/\d+$/.test(name) && image.symbolTable !== 0) name = cString(strings + Number(name.slice(1)));
    // Where the section lies in memory and in the file, and how much of it
    // the file holds (the rest is zeros).
    return {
      name,
      rva: bytes.readUInt32LE(header + 12),
      fileSize: bytes.readUInt32LE(header + 16),
      raw: bytes.readUInt32LE(header + 20),
    };
  });
  const offsetOf = (rva) => {
    const section = image.sections.find((sec) => rva >= sec.rva && rva < sec.rva + sec.fileSize);
    if (!section) throw new RangeError(`address 0x${rva.toString(16)} lies in no section`);
    return section.raw + rva - section.rva;
  };

  image.exports = [];
  if (directory(DIR.export).size > 0) {
    const exp = offsetOf(directory(DIR.export).rva);
    const names = offsetOf(bytes.readUInt32LE(exp + 32));
    for (let i = 0; i < bytes.readUInt32LE(exp + 24); i++) {
      image.exports.push(cString(offsetOf(bytes.readUInt32LE(names + 4 * i))));
    }
  }
  // Each import descriptor (20 bytes, the last all zero) names its DLL and
  // its lookup table of 64-bit entries: an ordinal when the top bit is set,
  // else the address of a hint and a name.
  image.imports = [];
  if (directory(DIR.import).size > 0) {
    for (let desc = offsetOf(directory(DIR.import).rva); bytes.readUInt32LE(desc + 12) !== 0; desc += 20) {
      const names = [];
      let entry = offsetOf(bytes.readUInt32LE(desc) || bytes.readUInt32LE(desc + 16));
      for (; bytes.readBigUInt64LE(entry) !== 0n; entry += 8) {
        const value = bytes.readBigUInt64LE(entry);
        names.push(value >> 63n ? `#${value & 0xffffn}` : cString(offsetOf(Number(value & 0x7fffffffn)) + 2));
      }
      image.imports.push({ dll: cString(offsetOf(bytes.readUInt32LE(desc + 12))), names });
    }
  }
  image.delayImports = directory(DIR.delayImport).size > 0;
  image.debugDirectory = directory(DIR.debug).size > 0;
  return image;
}

function peImage(file) {
  try {
    return { image: readPe(file) };
  } catch (err) {
    return { problem: err instanceof RangeError ? `not a readable PE file: ${err.message}` : err.message };
  }
}

// A PE DLL for the machine, marked as Windows expects, that exports the two
// entry points and imports only Node-API from the host image "node.exe" (by
// its exact name and by name, in the ordinary import table), Win32 from
// KERNEL32.dll, and the C runtime (or only its heap) from msvcrt.dll.
function peProblems(file, target) {
  const { image, problem } = peImage(file);
  if (problem) return [problem];
  if (image.machine !== target.machine) {
    return [`built for PE machine 0x${image.machine.toString(16)}, ` +
      `not ${target.cpu} (0x${target.machine.toString(16)})`];
  }
  const problems = [];
  if (!(image.characteristics & IMAGE_FILE_DLL)) problems.push('not a DLL');
  if (image.characteristics & IMAGE_FILE_RELOCS_STRIPPED) problems.push('cannot be relocated (relocations stripped)');
  const unmarked = Object.keys(DLL_FLAGS).filter((flag) => !(image.dllCharacteristics & DLL_FLAGS[flag]));
  if (unmarked.length > 0) problems.push(`not marked ${unmarked.join(', ')}`);

  const exported = [...image.exports].sort();
  if (exported.join() !== ENTRY_POINTS.join()) problems.push(`exports ${exported.join(', ') || 'nothing'}`);

  const dlls = image.imports.map((i) => i.dll).sort();
  if (dlls.join() !== 'KERNEL32.dll,msvcrt.dll,node.exe') problems.push(`imports from ${dlls.join(', ')}`);
  const fromNode = image.imports.filter((i) => i.dll === 'node.exe').flatMap((i) => i.names);
  const notNodeApi = fromNode.filter((name) => !/^(napi|node_api)_/.test(name));
  if (notNodeApi.length > 0) problems.push(`binds ${notNodeApi.join(', ')} from node.exe, which is not Node-API`);
  if (image.delayImports) problems.push('has delay-load imports');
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
  let names;
  let symbols;
  if (isPe(target)) {
    const { image, problem } = peImage(file);
    if (problem) return [problem];
    names = image.sections.map((section) => section.name);
    if (image.debugDirectory) names.push('.debug (the debug directory)');
    // A COFF string table alone (long section names) holds no symbol.
    symbols = image.symbolCount > 0;
  } else {
    const dump = run('readelf', ['-S', '-W', file]);
    if (dump.problem) return [dump.problem];
    names = [...dump.stdout.matchAll(/^\s*\[\s*\d+\] (\S+)/gm)].map((m) => m[1]);
    symbols = names.includes('.symtab');
  }
  const problems = [];
  const debug = names.filter((name) => name.startsWith('.debug'));
  if (debug.length > 0) problems.push(`carries debug sections (${debug.join(', ')})`);
  if (symbols) problems.push('carries a symbol table');
  return problems;
}

module.exports = { moduleProblems, strippedProblems, toolMissing, muslLoader };
