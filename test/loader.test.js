'use strict';
// The loader picks the module for the platform it is given, guesses the C
// library from what the runtime says of itself, tries the other C library's
// module where that guess fails, and says clearly, with a code, when there
// is no module that loads. Nothing a hostile user puts where it looks makes
// it load a module that fails, or wait.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { test } = require('node:test');

const { loadBinding, detectLibc, toldLibc, runtimeFacts, SUPPORTED_TEXT } = require('../loader');
const { muslLoader } = require('../scripts/shared/module-files');
const { bunMusl, cachedRuntime } = require('../scripts/shared/runtime-cache');
const { TARGETS, LIBC_MINIMUM, RUNTIMES, FALLBACK_PLATFORMS, targetFor } = require('../targets');
const {
  inPrivateMounts, moduleFile, privateMountSkipReason, runNode, scratch, skipIf, writeFile,
} = require('./fixtures');

const root = path.join(__dirname, '..');

test('the supported list names every target of the table and each C library\'s minimum', () => {
  for (const { target } of TARGETS) assert.match(SUPPORTED_TEXT, new RegExp(`[ ,]${target}( |,|$)`), target);
  for (const [libc, version] of Object.entries(LIBC_MINIMUM)) {
    assert.ok(SUPPORTED_TEXT.includes(`with ${libc} ${version} or later`), libc);
  }
});

test('a platform without a module gets one Error naming it and the supported list', () => {
  const cases = [
    ['win32', 'ia32', undefined, 'win32-ia32'],
    ['android', 'arm64', undefined, 'android-arm64'],
    ['linux', 'riscv64', 'musl', 'linux-riscv64 (C library: musl)'],
    ['linux', 'arm', 'glibc', 'linux-arm (C library: glibc)'],
    ['linux', 's390x', null, 'linux-s390x (C library: unknown)'],
    ['linux', 'x64', null, 'linux-x64 (C library: unknown)'],
  ];
  for (const [platform, arch, libc, what] of cases) {
    assert.throws(() => loadBinding({ platform, arch, libc, dir: root }), (err) => {
      assert.ok(err instanceof Error);
      assert.strictEqual(err.message, `voskel-reader: there is no native module for ${what}; ${SUPPORTED_TEXT}`);
      assert.strictEqual(err.code, 'VOSKEL_UNSUPPORTED_PLATFORM');
      return true;
    }, `${platform}-${arch} ${libc}`);
  }
});

// The POSIX platforms without a module read through fallback.js, whatever
// the architecture; Linux and Windows never do, even where no module loads.
test('a POSIX platform without a module gets the fallback, and only such a one', (t) => {
  const fallback = require('../fallback');
  for (const platform of FALLBACK_PLATFORMS) {
    assert.ok(!TARGETS.some((target) => target.platform === platform), platform);
    for (const arch of ['arm64', 'x64', 'ppc64']) {
      assert.strictEqual(loadBinding({ platform, arch, dir: scratch(t) }), fallback, `${platform}-${arch}`);
    }
  }
  for (const platform of new Set(TARGETS.map((target) => target.platform))) {
    assert.throws(() => loadBinding({ platform, arch: 'x64', libc: 'glibc', dir: scratch(t), execPath: 'node.exe' }),
      { code: 'VOSKEL_MODULE_MISSING' }, platform);
  }
});

// The Windows modules import Node-API from node.exe: in a host of another
// name, Windows would look for a node.exe along its DLL search path and run
// it, so the loader refuses before it opens any module. The module here is
// a file that is no module, so an attempt to load it would say so instead.
test('on Windows, a host executable not named node.exe is refused before any module is tried', (t) => {
  const dir = scratch(t);
  for (const { file } of TARGETS) fs.writeFileSync(path.join(dir, file), 'not a module\n');
  const cases = [
    ['C:\\Program Files\\nodejs\\node.exe', null],
    ['C:\\nodejs\\NODE.EXE', null],
    ['D:/tools/Node.Exe', null],
    ['C:\\apps\\host.exe', 'host.exe'],
    ['C:\\Users\\me\\.bun\\bin\\bun.exe', 'bun.exe'],
    ['C:\\deno\\deno.exe', 'deno.exe'],
    ['C:\\nodejs\\node.exe.exe', 'node.exe.exe'],
    ['C:\\node.exe\\electron.exe', 'electron.exe'],
    ['/usr/bin/node', 'node'],
  ];
  for (const [execPath, host] of cases) {
    for (const arch of ['x64', 'arm64']) {
      assert.throws(() => loadBinding({ platform: 'win32', arch, dir, execPath }), (err) => {
        if (!host) {
          assert.match(err.message, / does not load \(/, execPath);
          return true;
        }
        assert.strictEqual(err.code, 'VOSKEL_UNSUPPORTED_PLATFORM', execPath);
        assert.strictEqual(err.message, `voskel-reader: the host executable is named ${host}, and the Windows ` +
          'modules bind Node-API from an executable named node.exe, so Windows would search for a node.exe along its ' +
          'DLL search path (working directory, PATH) and run it', execPath);
        return true;
      }, `${execPath} ${arch}`);
    }
  }
});

// The remedy is one sentence, the same wherever the package lies: the
// loader looks at no file of the repository's to choose it.
test('a supported platform whose module file is missing names the file and the remedy', (t) => {
  const installed = scratch(t);
  const clone = scratch(t);
  fs.mkdirSync(path.join(clone, 'scripts', 'release'), { recursive: true });
  fs.writeFileSync(path.join(clone, 'scripts', 'release', 'build.js'), '');
  const remedy = (target) => `reinstall voskel-reader, or in a clone of its repository run "npm run build -- ${target}"`;
  const nothingTells = { mapped: null };
  // [where, the Error's message]
  const cases = [
    [{ platform: 'win32', arch: 'x64', execPath: 'C:\\node\\node.exe' },
      `voskel-reader-win32-x64.node is missing; ${remedy('win32-x64')}`],
    [{ platform: 'win32', arch: 'arm64', execPath: 'C:\\node\\node.exe' },
      `voskel-reader-win32-arm64.node is missing; ${remedy('win32-arm64')}`],
    // On Linux the Error says which modules were tried and why.
    [{ platform: 'linux', arch: 'arm64', libc: 'glibc' }, 'voskel-reader-linux-arm64.node is missing; ' +
      `the glibc module alone was tried, since the caller asked for it; ${remedy('linux-arm64')}`],
    [{ platform: 'linux', arch: 'x64', facts: { mapped: 'musl' } }, 'voskel-reader-linux-x64-musl.node is missing; ' +
      `the musl module alone was tried, since /proc/self/maps shows musl mapped; ${remedy('linux-x64-musl')}`],
    [{ platform: 'linux', arch: 'x64', facts: { build: { env: 'gnu' } } }, 'voskel-reader-linux-x64.node is missing; ' +
      `the glibc module alone was tried, since Deno's build is for glibc; ${remedy('linux-x64')}`],
    [{ platform: 'linux', arch: 'arm64', facts: nothingTells }, 'voskel-reader-linux-arm64.node is missing, and ' +
      'voskel-reader-linux-arm64-musl.node is missing; both C libraries\' modules were tried, since nothing here ' +
      `tells which C library this process runs; ${remedy('linux-arm64')}`],
  ];
  for (const dir of [installed, clone]) {
    for (const [where, message] of cases) {
      assert.throws(() => loadBinding({ ...where, dir }),
        { message: `voskel-reader: ${message}`, code: 'VOSKEL_MODULE_MISSING' }, JSON.stringify(where));
    }
  }
});

test('this platform loads the package\'s module', () => {
  const binding = loadBinding({ platform: process.platform, arch: process.arch, dir: root });
  assert.strictEqual(typeof binding.read, 'function');
  assert.strictEqual(require('..').read, binding.read);
});

// This platform's module and what the loader is told of it.
function ownModule() {
  const libc = process.platform === 'linux' ? detectLibc() : undefined;
  return { where: { platform: process.platform, arch: process.arch, libc }, file: moduleFile() };
}

// A module the system refuses with its own reason: the real one, whole,
// spoilt past what the loader reads. On Linux the library it needs is
// renamed; on Windows its optional header's magic is cleared (a module
// whose dependency is missing stays open in Wine, and its file could not be
// removed). Where the reason spans lines (Windows ends it with \r\n), the
// Error still is one line.
test('a module the system refuses gives a one-line Error with the system\'s reason', (t) => {
  const { where, file } = ownModule();
  const bytes = fs.readFileSync(file);
  if (where.platform === 'win32') {
    bytes.writeUInt16LE(0, bytes.readUInt32LE(0x3c) + 24);
  } else {
    const name = Buffer.from(where.libc === 'musl' ? 'libc.so\0' : 'libc.so.6\0', 'latin1');
    let changed = 0;
    for (let at = bytes.indexOf(name); at !== -1; at = bytes.indexOf(name, at + 1), changed++) bytes[at + 3] = 0x51;
    assert.ok(changed > 0, `${file} does not name ${name}`);
  }
  const dir = scratch(t);
  fs.writeFileSync(path.join(dir, path.basename(file)), bytes);
  assert.throws(() => loadBinding({ ...where, dir }), (err) => {
    assert.strictEqual(err.code, 'VOSKEL_UNSUPPORTED_PLATFORM');
    assert.match(err.message, new RegExp(`^voskel-reader: no native module loads here: ${
      path.basename(file).replace(/\./g, '\\.')} does not load \\(.+\\); `));
    assert.ok(!/[\r\n]/.test(err.message), JSON.stringify(err.message));
    return true;
  });
});

// The headers of a module, 64-bit little-endian ELF or PE, in a file of
// `size` bytes. Their type (ELF e_type 0, no PE optional header) is one
// that no system loads, so a file that passes the loader's check is
// refused by the system, never run.
function elfFile({ size, cls = 2, data = 1, machine = 62, loads = [], shoff = 0, shnum = 0 }) {
  const buf = Buffer.alloc(8192);
  buf.write('\x7fELF', 0, 'latin1');
  Object.assign(buf, { 4: cls, 5: data, 6: 1 });
  buf.writeUInt16LE(machine, 18);
  buf.writeBigUInt64LE(64n, 32);
  buf.writeBigUInt64LE(BigInt(shoff), 40);
  buf.writeUInt16LE(56, 54);
  buf.writeUInt16LE(loads.length, 56);
  buf.writeUInt16LE(64, 58);
  buf.writeUInt16LE(shnum, 60);
  loads.forEach(([type, offset, filesz], i) => {
    buf.writeUInt32LE(type, 64 + i * 56);
    buf.writeBigUInt64LE(BigInt(offset), 64 + i * 56 + 8);
    buf.writeBigUInt64LE(BigInt(filesz), 64 + i * 56 + 32);
  });
  return buf.subarray(0, size);
}

function peFile({ size, machine = 0x8664, signature = 'PE\0\0', sections = [] }) {
  const buf = Buffer.alloc(8192);
  buf.write('MZ', 0, 'latin1');
  buf.writeUInt32LE(64, 0x3c);
  buf.write(signature, 64, 'latin1');
  buf.writeUInt16LE(machine, 68);
  buf.writeUInt16LE(sections.length, 70);
  buf.writeUInt16LE(240, 84);
  sections.forEach(([pointer, raw], i) => {
    buf.writeUInt32LE(raw, 328 + i * 40 + 16);
    buf.writeUInt32LE(pointer, 328 + i * 40 + 20);
  });
  return buf.subarray(0, size);
}

// A module shorter than its headers say would be mapped past its end, and
// the process killed where a page there is touched: the loader reads the
// headers first and refuses such a file as not whole, and a file it cannot
// read as a module for the platform as not one.
test('a module file shorter than its headers say is refused before the system loads it', (t) => {
  const PT_LOAD = 1;
  const PT_NOTE = 4;
  const elf = { platform: 'linux', arch: 'x64', libc: 'glibc' };
  const pe = { platform: 'win32', arch: 'x64', execPath: 'C:\\node\\node.exe' };
  // [case, target, the file, what it is: a length its headers need, 'not a
  // module', or 'whole']
  const cases = [
    ['an ELF header cut short', elf, elfFile({ size: 40 }), 64],
    ['the program header table past the end', elf, elfFile({ size: 100, loads: [[PT_LOAD, 0, 100], [PT_LOAD, 0, 100]] }),
      64 + 2 * 56],
    ['a loaded segment past the end', elf, elfFile({ size: 4096, loads: [[PT_LOAD, 0, 64], [PT_LOAD, 0x1000, 0x200]] }),
      0x1200],
    ['the section header table past the end', elf, elfFile({ size: 4096, shoff: 4000, shnum: 3 }), 4000 + 3 * 64],
    ['a segment past the end that is not loaded', elf, elfFile({ size: 4096, loads: [[PT_NOTE, 0x1000, 0x200]] }), 'whole'],
    ['every table and segment inside', elf,
      elfFile({ size: 4096, loads: [[PT_LOAD, 0, 4096]], shoff: 3000, shnum: 10 }), 'whole'],
    ['32-bit ELF', elf, elfFile({ size: 4096, cls: 1 }), 'not a module'],
    ['big-endian ELF', elf, elfFile({ size: 4096, data: 2 }), 'not a module'],
    ['ELF for arm64', elf, elfFile({ size: 4096, machine: 183 }), 'not a module'],
    ['PE for Linux', elf, peFile({ size: 4096 }), 'not a module'],
    ['an empty file', elf, Buffer.alloc(0), 'not a module'],
    ['text', elf, Buffer.from('not a module\n'), 'not a module'],
    ['a DOS header cut short', pe, peFile({ size: 40 }), 64],
    ['the COFF header past the end', pe, peFile({ size: 80 }), 64 + 24],
    ['the section table past the end', pe, peFile({ size: 400, sections: [[0, 0], [0, 0], [0, 0]] }), 328 + 3 * 40],
    ['a section\'s data past the end', pe, peFile({ size: 4096, sections: [[0x400, 0x200], [0x800, 0x1000]] }), 0x1800],
    ['every section inside', pe, peFile({ size: 4096, sections: [[0x400, 0xc00], [0x3000, 0]] }), 'whole'],
    ['PE for arm64', pe, peFile({ size: 4096, machine: 0xaa64 }), 'not a module'],
    ['no PE signature', pe, peFile({ size: 4096, signature: 'NE\0\0' }), 'not a module'],
    ['ELF for Windows', pe, elfFile({ size: 4096 }), 'not a module'],
  ];
  for (const [name, where, bytes, is] of cases) {
    const dir = scratch(t);
    const file = targetFor(where.platform, where.arch, where.libc).file;
    fs.writeFileSync(path.join(dir, file), bytes);
    assert.throws(() => loadBinding({ ...where, dir }), (err) => {
      if (is === 'whole') {
        assert.doesNotMatch(err.message, /cut short|not a module for this platform/, name);
      } else if (is === 'not a module') {
        assert.strictEqual(err.code, 'VOSKEL_UNSUPPORTED_PLATFORM', name);
        assert.match(err.message, new RegExp(`: ${file.replace(/\./g, '\\.')} does not load \\(not a module for this ` +
          'platform\\)[;]'), name);
      } else {
        assert.strictEqual(err.code, 'VOSKEL_MODULE_MISSING', name);
        assert.match(err.message, new RegExp(`^voskel-reader: ${file.replace(/\./g, '\\.')} is cut short \\(` +
          `${bytes.length} bytes, its headers need ${is}\\); .*reinstall voskel-reader`), name);
      }
      return true;
    }, name);
  }
});

// This platform's own module, cut at a few lengths, is refused; whole, it
// loads from the package (another test).
test('this platform\'s module cut short is refused', (t) => {
  const { where, file } = ownModule();
  const bytes = fs.readFileSync(file);
  for (const length of [1000, 4096, 16384, bytes.length - 1].filter((n) => n < bytes.length)) {
    const dir = scratch(t);
    fs.writeFileSync(path.join(dir, path.basename(file)), bytes.subarray(0, length));
    assert.throws(() => loadBinding({ ...where, dir }), {
      code: 'VOSKEL_MODULE_MISSING',
      message: new RegExp(`^voskel-reader: ${path.basename(file).replace(/\./g, '\\.')} is cut short \\(${length} ` +
        `bytes, its headers need ${bytes.length}\\)`),
    }, String(length));
  }
});

// A FIFO in the module's place has no writer: the loader opens it without
// waiting and refuses it unread. In a child, so that a wait fails the test
// rather than holding the run.
test(...skipIf((process.platform !== 'linux' && 'FIFOs are POSIX') ||
  ((typeof Bun !== 'undefined' || typeof Deno !== 'undefined') && 'starts a Node.js child with -e'),
'a FIFO in the module\'s place is refused without waiting'), (t) => {
  const dir = scratch(t);
  assert.strictEqual(spawnSync('mkfifo', [path.join(dir, targetFor('linux', 'x64', 'glibc').file)]).status, 0);
  const script = `try {
      require(process.argv[1] + '/loader').loadBinding({ platform: 'linux', arch: 'x64', libc: 'glibc', dir: process.argv[2] });
    } catch (err) { console.log(err.code, err.message); }`;
  const { stdout } = runNode(['-e', script, root, dir], { timeout: 60000 });
  assert.match(stdout, /^VOSKEL_UNSUPPORTED_PLATFORM .* does not load \(not a regular file\);/);
});

// What the system will not open in the module's place is refused before
// the require, which would meet the same refusal, and through a link whose
// target is not named *.node would take the file for JavaScript: a socket
// (ENXIO), in the place or linked from it, and a link loop.
test(...skipIf(process.platform !== 'linux' && 'Linux sockets and links',
  'what the system will not open in the module\'s place is refused'), async (t) => {
  const where = { platform: 'linux', arch: 'x64', libc: 'glibc' };
  const file = targetFor(where.platform, where.arch, where.libc).file;
  const listen = async (socket) => {
    const server = net.createServer().listen(socket);
    await new Promise((resolve) => server.once('listening', resolve));
    t.after(() => server.close());
  };
  const socket = path.join(scratch(t), 'socket');
  await listen(socket);
  const refused = ['VOSKEL_UNSUPPORTED_PLATFORM', 'does not load \\(it cannot be opened: ENXIO\\)'];
  const cases = [
    // [case, what puts it in the module's place, the code and what the message says of the file]
    ['a socket', listen, refused],
    ['a link to a socket', (place) => fs.symlinkSync(socket, place), refused],
    ['a link loop', (place) => fs.symlinkSync(place, place), ['VOSKEL_MODULE_MISSING', 'is missing']],
  ];
  for (const [name, put, [code, says]] of cases) {
    const dir = scratch(t);
    await put(path.join(dir, file));
    assert.throws(() => loadBinding({ ...where, dir }), (err) => {
      assert.strictEqual(err.code, code, `${name}: ${err.message}`);
      assert.match(err.message, new RegExp(`^voskel-reader: (no native module loads here: )?${
        file.replace(/\./g, '\\.')} ${says}`), name);
      return true;
    }, name);
  }
});

// The runtimes pick how to load a file by the name a link leads to: a
// module linked from a store that names files by their hash would be read
// as JavaScript. Such a link is refused, one to a *.node file loads.
test(...skipIf(process.platform === 'win32' && 'POSIX symbolic links', 'a module linked to a name without .node is refused, not read as JavaScript'), (t) => {
  const { where, file } = ownModule();
  const store = scratch(t);
  for (const [target, loads] of [['3f2a9c', false], ['3f2a9c.NODE', false], ['3f2a9c.node', true]]) {
    fs.copyFileSync(file, path.join(store, target));
    const dir = scratch(t);
    fs.symlinkSync(path.join(store, target), path.join(dir, path.basename(file)));
    if (loads) {
      assert.strictEqual(typeof loadBinding({ ...where, dir }).read, 'function');
      continue;
    }
    assert.throws(() => loadBinding({ ...where, dir }), {
      code: 'VOSKEL_UNSUPPORTED_PLATFORM',
      message: new RegExp(`^voskel-reader: no native module loads here: ${path.basename(file).replace(/\./g, '\\.')} ` +
        `does not load \\(it links to ${target.replace(/\./g, '\\.')}, whose name does not end in \\.node`),
    }, target);
  }
});

// Yarn's Plug'n'Play keeps packages in zip files, where the system cannot
// load a module: the Error says to unplug the package, for every path that
// runs through a zip file. A directory that is merely named *.zip is not
// an archive.
test('a package inside a zip file is told to be unplugged', (t) => {
  const base = scratch(t);
  fs.writeFileSync(path.join(base, 'voskel-reader-npm-0.2.0.zip'), 'PK\x03\x04');
  fs.mkdirSync(path.join(base, 'named.zip', 'node_modules', 'voskel-reader'), { recursive: true });
  const { where, file } = ownModule();
  const zip = path.join(base, 'voskel-reader-npm-0.2.0.zip');
  const unplug = `voskel-reader: ${path.basename(file)} lies inside the archive ${zip}, where the system cannot load ` +
    'it: the package must be unplugged (Yarn: "dependenciesMeta": { "voskel-reader": { "unplugged": true } } in ' +
    'package.json, then yarn install)';
  for (const dir of [path.join(zip, 'node_modules', 'voskel-reader'), zip]) {
    assert.throws(() => loadBinding({ ...where, dir }), { code: 'VOSKEL_MODULE_MISSING', message: unplug }, dir);
  }
  assert.throws(() => loadBinding({ ...where, dir: path.join(base, 'named.zip', 'node_modules', 'voskel-reader') }),
    { code: 'VOSKEL_MODULE_MISSING', message: new RegExp(`^voskel-reader: ${path.basename(file).replace(/\./g, '\\.')} ` +
      'is missing') });
});

// Only where nothing tells the C library are both modules tried, glibc's
// first, and the first that loads is used; where the process shows its C
// library, or the caller names one, that module alone is tried, and the
// Error names it and why. Here the modules are copies in a directory of
// their own: this runtime's real one, a file that is no module at all, or
// nothing.
test(...skipIf(process.platform !== 'linux' && 'Linux only', 'only where nothing tells the C library is the other module tried'),
  (t) => {
  const files = { glibc: targetFor('linux', process.arch, 'glibc').file, musl: targetFor('linux', process.arch, 'musl').file };
  const notLoading = (file) => new RegExp(`${file.replace(/\./g, '\\.')} does not load \\([^\\n]+\\)`);
  const missing = (file) => new RegExp(`${file.replace(/\./g, '\\.')} is missing`);
  const nothing = { facts: { mapped: null } };
  const both = /; both C libraries' modules were tried, since nothing here tells which C library this process runs; /;
  // [case, what the directory holds under each C library's name, how the
  // C library is told, the code and what the message holds, or null where
  // it loads]
  const cases = [
    ['nothing tells, glibc\'s is no module', { glibc: 'garbage', musl: 'module' }, nothing, null],
    ['nothing tells, glibc\'s missing', { glibc: null, musl: 'module' }, nothing, null],
    ['nothing tells, glibc\'s cut short', { glibc: 'cut', musl: 'module' }, nothing, null],
    ['nothing tells, glibc\'s cut short, the other no module', { glibc: 'cut', musl: 'garbage' }, nothing,
      ['VOSKEL_MODULE_MISSING', [new RegExp(`^voskel-reader: ${files.glibc.replace(/\./g, '\\.')} is cut short \\(4096 ` +
        'bytes, its headers need \\d+\\), and '), notLoading(files.musl), both,
        new RegExp(`"npm run build -- ${targetFor('linux', process.arch, 'glibc').target}"$`)]]],
    ['nothing tells, neither loads', { glibc: 'garbage', musl: 'garbage' }, nothing,
      ['VOSKEL_UNSUPPORTED_PLATFORM', [/^voskel-reader: no native module loads here: /, notLoading(files.glibc),
        notLoading(files.musl), both, new RegExp(`; ${SUPPORTED_TEXT}$`)]]],
    ['nothing tells, one no module, the other missing', { glibc: 'garbage', musl: null }, nothing,
      ['VOSKEL_MODULE_MISSING', [notLoading(files.glibc), missing(files.musl), both,
        new RegExp(`reinstall voskel-reader, or in a clone of its repository run "npm run build -- ${
          targetFor('linux', process.arch, 'musl').target}"$`)]]],
    ['maps shows glibc', { glibc: 'garbage', musl: 'module' }, { facts: { mapped: 'glibc' } },
      ['VOSKEL_UNSUPPORTED_PLATFORM', [notLoading(files.glibc), /the glibc module alone was tried, since \/proc\/self\/maps/]]],
    ['maps shows musl', { glibc: 'module', musl: null }, { facts: { mapped: 'musl' } },
      ['VOSKEL_MODULE_MISSING', [new RegExp(`^voskel-reader: ${missing(files.musl).source}; the musl module alone`)]]],
    ['Deno\'s build is for musl', { glibc: 'module', musl: 'garbage' }, { facts: { build: { env: 'musl' } } },
      ['VOSKEL_UNSUPPORTED_PLATFORM', [notLoading(files.musl), /the musl module alone was tried, since Deno's build/]]],
    ['the caller names glibc', { glibc: null, musl: 'module' }, { libc: 'glibc' },
      ['VOSKEL_MODULE_MISSING', [/the glibc module alone was tried, since the caller asked for it/]]],
  ];
  for (const [name, holds, told, error] of cases) {
    const dir = scratch(t);
    for (const libc of ['glibc', 'musl']) {
      if (holds[libc] === 'module') fs.copyFileSync(moduleFile(), path.join(dir, files[libc]));
      if (holds[libc] === 'garbage') fs.writeFileSync(path.join(dir, files[libc]), 'not a module\n');
      if (holds[libc] === 'cut') fs.writeFileSync(path.join(dir, files[libc]), fs.readFileSync(moduleFile()).subarray(0, 4096));
    }
    const load = () => loadBinding({ platform: 'linux', arch: process.arch, dir, ...told });
    if (!error) {
      assert.strictEqual(typeof load().read, 'function', name);
      continue;
    }
    const [code, patterns] = error;
    assert.throws(load, (err) => {
      assert.strictEqual(err.code, code, name);
      for (const pattern of patterns) assert.match(err.message, pattern, name);
      // The other C library's module is never named where one was told.
      if (told !== nothing) assert.strictEqual(err.message.split('.node ').length, 2, `${name}: ${err.message}`);
      return true;
    }, name);
  }
});

test('the C library that what the runtime tells names, if any', () => {
  const cases = [
    // Deno's build decides.
    [{ build: { env: 'musl' }, mapped: 'glibc' }, 'musl'],
    [{ build: { env: 'gnu' }, mapped: 'musl' }, 'glibc'],
    [{ mapped: 'musl' }, 'musl'],
    [{ mapped: 'glibc' }, 'glibc'],
    [{ mapped: null }, null],
    [{}, null],
  ];
  for (const [facts, libc] of cases) {
    assert.strictEqual(toldLibc(facts).libc, libc, JSON.stringify(facts));
    // Where nothing tells, glibc's is the first module tried.
    assert.strictEqual(detectLibc(facts), libc || 'glibc', JSON.stringify(facts));
  }
});

// Where /proc is procfs, what it shows mapped agrees with what the runtime
// says of itself: Deno's build, else the report's header, which Node.js
// and Bun fill with glibc's version only when built for glibc.
test(...skipIf(process.platform !== 'linux' && 'Linux only',
  'the C library /proc shows mapped is the one the runtime says it has'), () => {
  let said;
  if (globalThis.Deno) {
    said = Deno.build.env === 'musl' ? 'musl' : 'glibc';
  } else {
    const { header } = process.report.getReport();
    said = header.glibcVersionRuntime ? 'glibc' : 'musl';
  }
  assert.strictEqual(detectLibc(), said);
  if (!globalThis.Deno) assert.deepStrictEqual(runtimeFacts(), { mapped: said });
});

// Node.js makes a diagnostic report only once every worker thread of the
// caller has answered, which a worker blocked in a synchronous call never
// does: here one waits in the open of a FIFO that has no writer until the
// require is done. The loader asks no report.
test(...skipIf((process.platform !== 'linux' && 'Linux only') ||
  ((typeof Bun !== 'undefined' || typeof Deno !== 'undefined') && 'starts a Node.js child with -e'),
'a worker blocked in a synchronous call does not hold up the require'), (t) => {
  const fifo = path.join(scratch(t), 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const script = `const [root, fifo] = process.argv.slice(-2);
    const fs = require('fs');
    const { Worker } = require('worker_threads');
    const worker = new Worker('require("worker_threads").parentPort.postMessage(0); require("fs").readFileSync(process.argv[2]);',
      { eval: true, argv: [fifo] });
    worker.once('message', () => setTimeout(() => {
      const { read } = require(root);
      console.log(typeof read);
      fs.closeSync(fs.openSync(fifo, 'w'));
    }, 200));`;
  const { stdout } = runNode(['-e', script, root, fifo], { timeout: 60000 });
  assert.strictEqual(stdout.trim(), 'function');
});

// The cases in odd mount namespaces run children under unshare(1) in a
// private mount namespace, started from this glibc machine's Node.js or from
// the Bun builds of the runtime matrix (Bun for musl with Debian's glibc
// libstdc++).
const skip = privateMountSkipReason() || (detectLibc() !== 'glibc' && 'needs a glibc system');

// The child reads `file` through the package and prints which module it
// loaded and what it read.
const CHILD = `const [root, file] = process.argv.slice(-2);
  let read;
  try {
    ({ read } = require(root));
  } catch (err) {
    console.log(JSON.stringify({ execPath: process.execPath, error: err.code }));
  }
  const loaded = Object.keys(require.cache).filter((name) => name.endsWith('.node'))
    .map((name) => require('path').basename(name));
  if (read) {
    read(file).then((content) => console.log(JSON.stringify(
      { execPath: process.execPath, loaded, content: content.toString() })));
  }`;

// Runs the child in `runtime` under `argv0` in a private mount namespace,
// after the shell set-up `prepare`, bounded by a timeout.
function inNamespace({ runtime, env = process.env, prepare, argv0 = runtime, file }) {
  return inPrivateMounts(prepare, CHILD, [root, file], { runtime, argv0, env, timeout: 60000 });
}

const CONTENT = 'the bytes of the file\n';
const moduleOf = (libc) => targetFor('linux', 'x64', libc).file;

// The runtimes the loader's cases run in: this Node.js, and Bun and Bun for
// musl from the runtime matrix's cache, each with its C library, or why it
// cannot run here. `env` is the environment each starts in.
function runtimes() {
  const list = [{ name: 'Node.js', file: process.execPath, libc: 'glibc', reason: false, env: () => process.env }];
  for (const libc of ['glibc', 'musl']) {
    const { file, missing, env: muslEnv } = libc === 'musl' ? bunMusl('x64', RUNTIMES.bun)
      : cachedRuntime('bun', RUNTIMES.bun);
    // npm test builds only this machine's glibc module; the musl one comes
    // with npm run build:all.
    const reason = missing ||
      (libc === 'musl' && !fs.existsSync(path.join(root, moduleOf('musl'))) &&
        `${moduleOf('musl')} not built (npm run build:all)`);
    const env = () => (libc === 'musl' ? muslEnv : process.env);
    list.push({ name: libc === 'musl' ? 'Bun for musl' : 'Bun', file, libc, reason, env });
  }
  return list;
}

const UNMOUNT_PROC = 'umount -l /proc; test ! -e /proc/self';

// A FUSE mount on `mnt` whose server never reads a request: the shell opens
// /dev/fuse and the child inherits it, so the first lookup there waits until
// the child dies.
const silentFuse = (mnt) => 'exec 3<>/dev/fuse; mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 ' +
  `voskel-silent '${mnt}'`;
const noFuse = !fs.existsSync('/dev/fuse') && 'needs /dev/fuse';

// Without /proc, Node.js takes process.execPath from argv[0] as the launcher
// gave it, so it may name any file: a program built for musl, a FIFO, a name
// on a mount that never answers, or (argv[0] "node", as a shell passes it) a
// file of that name in the working directory. None of them may choose the
// module or hold up the require.
test(...skipIf(skip, 'without /proc, whatever argv[0] names, a glibc Node.js loads the glibc module and reads'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  const muslProgram = path.join(dir, 'musl-program');
  const built = spawnSync('musl-gcc', ['-x', 'c', '-o', muslProgram, '-'], { input: 'int main(void) { return 0; }\n' });
  const noMusl = built.status !== 0 && 'needs musl-gcc (Debian: musl-tools)';
  fs.mkdirSync(path.join(dir, 'elf'));
  if (!noMusl) fs.copyFileSync(muslProgram, path.join(dir, 'elf', 'node'));
  fs.mkdirSync(path.join(dir, 'fifo'));
  assert.strictEqual(spawnSync('mkfifo', [path.join(dir, 'fifo', 'node')]).status, 0);
  const mnt = path.join(dir, 'mnt');
  fs.mkdirSync(mnt);
  // [case, what to skip it for, shell set-up, argv[0]]
  const cases = [
    ['an absolute argv[0] naming a musl program', noMusl, ':', muslProgram],
    ['an absolute argv[0] naming a FIFO', false, ':', path.join(dir, 'fifo', 'node')],
    ['an absolute argv[0] on a FUSE mount that never answers', noFuse, silentFuse(mnt), path.join(mnt, 'node')],
    ['argv[0] "node" with a musl program of that name in the working directory', noMusl,
      `cd '${path.join(dir, 'elf')}'`, 'node'],
    ['argv[0] "node" with a FIFO of that name in the working directory', false,
      `cd '${path.join(dir, 'fifo')}'`, 'node'],
  ];
  for (const [name, reason, prepare, argv0] of cases) {
    await t.test(...skipIf(reason, name), () => {
      assert.deepStrictEqual(
        inNamespace({ runtime: process.execPath, prepare: `${prepare}; ${UNMOUNT_PROC}`, argv0, file }),
        { execPath: argv0, loaded: [moduleOf('glibc')], content: CONTENT });
    });
  }
});

// Bun for musl, and Bun for glibc, load their modules without /proc too.
test(...skipIf(skip, 'without /proc, Bun for musl loads the musl module and Bun the glibc one'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  for (const runtime of runtimes().filter((r) => r.name !== 'Node.js')) {
    await t.test(...skipIf(runtime.reason, runtime.name), () => {
      const got = inNamespace({ runtime: runtime.file, env: runtime.env(), prepare: UNMOUNT_PROC, file });
      assert.deepStrictEqual(got, { execPath: runtime.file, loaded: [moduleOf(runtime.libc)], content: CONTENT });
    });
  }
});

// What a hostile user can put where the loader looks for the C library: a
// preloaded library named like the other C library's file, a /proc/self/maps that names
// only the other C library, one that is a FIFO or a link to a name on a
// FUSE mount that never answers, in a tmpfs over /proc or mounted over
// procfs's own file. In each runtime the require returns: the module of its
// own C library is loaded and reads, except where procfs's own maps is
// replaced by one naming only the other C library. That one is believed
// (only whoever controls the mount namespace can do it), so the other's
// module alone is tried, refused, and the Error is the loader's own.
test(...skipIf(skip, 'nothing put where the loader looks loads a module that fails or holds the require'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  const musLoader = muslLoader(targetFor('linux', 'x64', 'musl'));
  // A library named like each C library's file, needing none: a glibc
  // process gets musl's name, a musl one glibc's.
  const preloaded = { glibc: path.join(dir, musLoader), musl: path.join(dir, 'libc.so.6') };
  for (const file of Object.values(preloaded)) {
    const built = spawnSync('gcc', ['-shared', '-fPIC', '-nostdlib', '-o', file, '-x', 'c', '-'],
      { input: 'int voskel_preloaded;\n' });
    assert.strictEqual(built.status, 0, String(built.stderr));
  }
  // A line of maps naming each C library as the kernel would.
  const mapsNaming = {
    musl: writeFile(dir, 'maps-musl', `7f0000000000-7f0000001000 r-xp 00000000 08:01 1 /lib/${musLoader}\n`),
    glibc: writeFile(dir, 'maps-glibc',
      '7f0000000000-7f0000001000 r-xp 00000000 08:01 1 /usr/lib/x86_64-linux-gnu/libc.so.6\n'),
  };
  const fifo = path.join(dir, 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const mnt = path.join(dir, 'mnt');
  fs.mkdirSync(mnt);
  const tmpfsProc = 'mount -t tmpfs none /proc; mkdir /proc/self';
  // Node.js itself opens /proc/self/maps as it starts, and waits there.
  const startsOnIt = (runtime) => runtime.name === 'Node.js' && 'Node.js itself waits on it as it starts';
  // [case, the shell set-up for a runtime of C library `libc`, or why not]
  const cases = [
    ['a library named like the other C library\'s file preloaded', () => false,
      (runtime) => `export LD_PRELOAD='${preloaded[runtime.libc]}'`],
    ['a file naming only the other C library mounted over /proc/<pid>/maps', () => false,
      (runtime) => `mount --bind '${mapsNaming[runtime.libc === 'musl' ? 'glibc' : 'musl']}' /proc/$$/maps`,
      (runtime) => ({ execPath: runtime.file,
        error: fs.existsSync(path.join(root, moduleOf(runtime.libc === 'musl' ? 'glibc' : 'musl')))
          ? 'VOSKEL_UNSUPPORTED_PLATFORM' : 'VOSKEL_MODULE_MISSING' })],
    ['a tmpfs over /proc whose self/maps names only the other C library', () => false,
      (runtime) => `${tmpfsProc}; cp '${mapsNaming[runtime.libc === 'musl' ? 'glibc' : 'musl']}' /proc/self/maps`],
    ['a FIFO mounted over /proc/<pid>/maps', startsOnIt, () => `mount --bind '${fifo}' /proc/$$/maps`],
    ['a tmpfs over /proc whose self/maps is a FIFO', startsOnIt, () => `${tmpfsProc}; mkfifo /proc/self/maps`],
    ['a tmpfs over /proc whose self/maps links to a FUSE name that never answers',
      (runtime) => noFuse || startsOnIt(runtime),
      () => `${silentFuse(mnt)}; ${tmpfsProc}; ln -s '${mnt}/maps' /proc/self/maps`],
    // /proc is procfs here; only the directory of the process is not.
    ['a tmpfs over procfs\'s /proc/<pid> whose maps links to a FUSE name that never answers',
      (runtime) => noFuse || startsOnIt(runtime),
      () => `${silentFuse(mnt)}; mount -t tmpfs none /proc/$$; ln -s '${mnt}/maps' /proc/$$/maps`],
  ];
  for (const runtime of runtimes()) {
    await t.test(...skipIf(runtime.reason, runtime.name), async (t) => {
      const env = runtime.env();
      for (const [name, reason, prepare, refused] of cases) {
        await t.test(...skipIf(reason(runtime), name), () => {
          const got = inNamespace({ runtime: runtime.file, env, prepare: prepare(runtime), file });
          assert.deepStrictEqual(got, refused ? refused(runtime)
            : { execPath: runtime.file, loaded: [moduleOf(runtime.libc)], content: CONTENT });
        });
      }
    });
  }
});

// A /proc that is not procfs tells nothing, whatever its self/maps says:
// here a tmpfs whose self/maps names musl's loader, in this glibc Node.js.
test(...skipIf(skip, 'a /proc that is not procfs is not read'), (t) => {
  const maps = writeFile(scratch(t), 'maps',
    `7f0000000000-7f0000001000 r-xp 00000000 08:01 1 /lib/${muslLoader(targetFor('linux', 'x64', 'musl'))}\n`);
  const got = inPrivateMounts(`mount -t tmpfs none /proc; mkdir /proc/self; cp '${maps}' /proc/self/maps`,
    'console.log(JSON.stringify(require(process.argv[process.argv.length - 1] + "/loader").runtimeFacts()))', [root]);
  assert.deepStrictEqual(got, { mapped: null });
});

// The names each C library's file has in procfs's maps, which shows the file
// a link leads to: glibc's is libc.so.6 from 2.34 on and libc-2.<minor>.so
// before (2.28 to 2.33 are supported), musl's is its loader, which Debian
// links to its libc.so. A name with anything after it is another file, and
// where both show, glibc is what runs. Each case's lines are mounted over
// procfs's own /proc/<pid>/maps, in this glibc Node.js.
test(...skipIf(skip, 'procfs\'s maps tells each C library by the names its files have'), (t) => {
  const dir = scratch(t);
  const musLoader = muslLoader(targetFor('linux', 'x64', 'musl'));
  const cases = [
    [['/usr/lib/x86_64-linux-gnu/libc.so.6'], 'glibc'],
    [['/lib/x86_64-linux-gnu/libc-2.31.so'], 'glibc'],
    [['/usr/lib64/libc-2.28.so'], 'glibc'],
    [[`/lib/${musLoader}`], 'musl'],
    [['/usr/lib/x86_64-linux-musl/libc.so'], 'musl'],
    [['/usr/lib/x86_64-linux-gnu/libc.so.6.bak'], null],
    [['/usr/lib/x86_64-linux-gnu/libc-2.31.so.old'], null],
    [[`/lib/${musLoader}.bak`], null],
    [[`/tmp/${musLoader}-x`], null],
    [['/usr/lib/x86_64-linux-musl/libc.so.1'], null],
    [['/usr/lib/x86_64-linux-musl/libc.so.bak'], null],
    [[`/tmp/${musLoader}`, '/usr/lib/x86_64-linux-gnu/libc.so.6'], 'glibc'],
    [['/usr/lib/x86_64-linux-gnu/libc.so.6', '/usr/lib/x86_64-linux-musl/libc.so'], 'glibc'],
  ];
  for (const [names, libc] of cases) {
    const maps = writeFile(dir, 'maps',
      names.map((name) => `7f0000000000-7f0000001000 r-xp 00000000 08:01 1 ${name}\n`).join(''));
    const got = inPrivateMounts(`mount --bind '${maps}' /proc/$$/maps`,
      'console.log(JSON.stringify(require(process.argv[process.argv.length - 1] + "/loader").runtimeFacts()))', [root]);
    assert.deepStrictEqual(got, { mapped: libc }, names.join(' '));
  }
});

// On the normal path the first guess is right, and the other C library's
// module is never looked at: strace shows every system call that names a
// file.
test(...skipIf(skip || (spawnSync('strace', ['-V']).status !== 0 && 'strace not installed'),
  'where the first guess is right, the other module is never looked at'), async (t) => {
  const dir = scratch(t);
  const file = writeFile(dir, 'file', CONTENT);
  for (const runtime of runtimes()) {
    await t.test(...skipIf(runtime.reason, runtime.name), () => {
      const trace = path.join(dir, `trace-${runtime.libc}-${runtime.name.length}`);
      const result = spawnSync('strace', ['-f', '-qq', '-e', 'trace=file', '-o', trace, runtime.file, '-e', CHILD,
        root, file], { env: runtime.env(), encoding: 'utf8', timeout: 30000, killSignal: 'SIGKILL' });
      assert.strictEqual(result.status, 0, `${result.stdout}${result.stderr}`);
      const got = JSON.parse(result.stdout.trim().split('\n').pop());
      assert.deepStrictEqual(got.loaded, [moduleOf(runtime.libc)]);
      const calls = fs.readFileSync(trace, 'utf8');
      assert.ok(calls.includes(moduleOf(runtime.libc)), 'strace saw no open of the module');
      const other = moduleOf(runtime.libc === 'musl' ? 'glibc' : 'musl');
      assert.ok(!calls.includes(other), calls.split('\n').filter((line) => line.includes(other)).join('\n'));
    });
  }
});
