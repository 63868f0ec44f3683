'use strict';
// The Windows Node.js under Wine, for the scripts that run node.exe: the
// npm package node-win-<arch> (x64 or arm64) unpacked into a cache, a Wine
// prefix that reports Windows 10, and a way to run node.exe with its output
// in files.
//
// Debian 12's Wine 8 cannot start node.exe 24 or later (V8 reserves memory
// with placeholders, which VirtualAlloc2 refuses there), so those run in Wine
// 10 from a Debian 13 tree made once with debootstrap. Debian 12's arm64
// Wine 8 cannot start any arm64 node.exe (it lets x18 be overwritten), so
// every arm64 one runs in Wine 10 from an arm64 Debian 13 tree, through
// qemu's binfmt_misc entry (qemu-binfmt.js): wine64 installs for one
// architecture per system, hence one tree per architecture. Each run in a
// tree sees /proc, /dev, the package and the temporary directory through
// bind mounts in a mount namespace of its own, so nothing stays mounted
// after the run, however it ends.
//
// node.exe, the Wine prefixes and the Debian 13 trees are kept between runs
// in the cache of fetch.js; never inside the package.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root, cache, checkCache, fetchFile } = require('./fetch');
const qemu = require('./qemu-binfmt');
const { RUNTIMES } = require('../../targets');

// The node.exe versions of each architecture; the first is the default.
const VERSIONS = { x64: RUNTIMES.nodeExe, arm64: RUNTIMES.nodeExeArm64 };
// The first x64 node.exe line that needs Wine 10.
const WINE10_FROM_MAJOR = 24;

const wine = process.env.VOSKEL_WINE || '/usr/lib/wine/wine64';
const wineserver = path.join(path.dirname(wine), 'wineserver');
const prefix = path.join(cache, 'wine-prefix');

// The Debian 13 tree of each architecture, as debootstrap names it, and what
// every process in it needs in its environment. Debian 13's arm64 Wine is
// built with branch protection and its system-call dispatcher has no landing
// instruction for it: qemu's default CPU traps on every system call there
// (wineboot spins for ever), a Neoverse N1 has no BTI to trap with.
const TREES = {
  x64: { dir: path.join(cache, 'debian13-wine'), debianArch: 'amd64', env: {} },
  arm64: {
    dir: path.join(cache, 'debian13-wine-arm64'), debianArch: 'arm64', emulated: true,
    env: { QEMU_CPU: 'neoverse-n1' },
  },
};
const trixieWine = '/usr/lib/wine/wine64';
const trixiePrefix = '/root/voskel-wine-prefix';
const trixieRuntimeDir = '/run/voskel-xdg';

// Wine without a display, without its Mono and Gecko installers, and without
// its debug chatter.
const quietWine = {
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  DISPLAY: '',
};
const wineEnv = { ...process.env, WINEPREFIX: prefix, ...quietWine };

// Mounts /proc, /dev and each given directory at its own path inside the
// tree, then runs the command there in the directory `cwd`. Arguments: the
// tree, cwd, the directories, `--`, the command.
const IN_TREE = `set -e
tree=$1; cwd=$2; shift 2
mount --bind /proc "$tree/proc"
mount --bind /dev "$tree/dev"
while [ "$1" != -- ]; do mkdir -p "$tree$1"; mount --bind "$1" "$tree$1"; shift; done
shift
mkdir -p -m 700 "$tree${trixieRuntimeDir}"
exec chroot "$tree" /bin/sh -c 'cd "$0" && exec "$@"' "$cwd" "$@"`;

function fail(message) {
  console.error(`win32: ${message}`);
  process.exit(1);
}

// The tree that holds `nodeExe`, or null for Debian 12's own Wine.
function treeOf(nodeExe) {
  return Object.values(TREES).find((tree) => path.relative(tree.dir, nodeExe).split(path.sep)[0] !== '..') || null;
}

// The command that runs `cmd` with `args`: in Debian 12's Wine directly
// (`tree` null), or in a Debian 13 tree with its Wine 10 (`cmd`, a path in
// the tree).
function wineCommand(tree, cmd, args, { cwd = root, env = {} } = {}) {
  if (!tree) return { file: cmd, args, cwd, env: { ...wineEnv, ...env } };
  const vars = {
    // Wine turns Windows names into Unix ones in the locale's character set;
    // the tree has no locale but the built-in UTF-8 one.
    PATH: '/usr/bin:/bin', HOME: '/root', LANG: 'C.UTF-8', WINEPREFIX: trixiePrefix,
    XDG_RUNTIME_DIR: trixieRuntimeDir, ...quietWine, ...tree.env, ...env,
  };
  const binds = [...new Set([root, path.resolve(cwd), os.tmpdir()])];
  return {
    file: 'unshare',
    args: ['--mount', '--propagation', 'private', '/bin/sh', '-c', IN_TREE, 'sh',
      tree.dir, path.resolve(cwd), ...binds, '--',
      '/usr/bin/env', '-i', ...Object.entries(vars).map(([k, v]) => `${k}=${v}`), cmd, ...args],
    cwd: '/',
    // The tree's own shell and env start before env -i.
    env: { ...process.env, ...tree.env },
  };
}

// A set-up step that hangs (a Wine process that never ends keeps
// `wineserver -w` waiting, a mirror that stops answering holds debootstrap)
// is killed after `timeout` and fails the run.
function run(command, timeout = 10 * 60 * 1000) {
  const result = spawnSync(command.file, command.args,
    { encoding: 'utf8', cwd: command.cwd, env: command.env, timeout, killSignal: 'SIGKILL' });
  if (result.error) throw new Error(`cannot run ${command.file}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${command.file} ${command.args.join(' ')} exited with ` +
      `${result.status ?? result.signal}\n${result.stdout || ''}${result.stderr || ''}`);
  }
  return result;
}

// Wine maps drive Z: to the Unix root, inside the tree as outside: the
// package and the temporary directory lie at the same paths in both.
function windowsPath(unixPath) {
  return `Z:${path.resolve(unixPath).replace(/\//g, '\\')}`;
}

// The Debian 13 tree that node.exe `version` of `arch` runs in, or null for
// Debian 12's Wine 8.
function treeFor(version, arch) {
  if (!TREES[arch]) throw new Error(`no node.exe for ${arch}`);
  return arch !== 'x64' || Number(version.split('.')[0]) >= WINE10_FROM_MAJOR ? TREES[arch] : null;
}

function nodeExePath(version, arch) {
  const dir = `node-win-${arch}-${version}`;
  const tree = treeFor(version, arch);
  return tree ? path.join(tree.dir, 'opt', dir, 'node.exe') : path.join(cache, dir, 'node.exe');
}

// How to start node.exe with `args`: { file, args, cwd, env } for spawn.
// node.exe's stdout and stderr must be files: given a Unix pipe, node.exe
// fails with EBADF at its first write.
function nodeExeCommand(nodeExe, args, options = {}) {
  const tree = treeOf(nodeExe);
  return tree
    ? wineCommand(tree, trixieWine, [`/${path.relative(tree.dir, nodeExe)}`, ...args], options)
    : wineCommand(null, wine, [nodeExe, ...args], options);
}

// Ends whatever a killed node.exe left running in its prefix.
function killWine(nodeExe) {
  const tree = treeOf(nodeExe);
  const server = tree ? path.join(path.dirname(trixieWine), 'wineserver') : wineserver;
  const command = wineCommand(tree, server, ['-k']);
  spawnSync(command.file, command.args, { cwd: command.cwd, env: command.env, timeout: 60000 });
}

// Runs node.exe with its output in files; returns the exit status and both
// outputs.
function runNodeExe(nodeExe, args, { cwd = root, env = {}, timeout } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'voskel-win32-out-'));
  try {
    const outFile = path.join(dir, 'stdout');
    const errFile = path.join(dir, 'stderr');
    const out = fs.openSync(outFile, 'w');
    const err = fs.openSync(errFile, 'w');
    const command = nodeExeCommand(nodeExe, args, { cwd, env });
    const result = spawnSync(command.file, command.args, {
      cwd: command.cwd,
      env: command.env,
      stdio: ['ignore', out, err],
      timeout,
    });
    fs.closeSync(out);
    fs.closeSync(err);
    if (result.error || result.status === null) killWine(nodeExe);
    return {
      error: result.error,
      status: result.status,
      signal: result.signal,
      stdout: fs.readFileSync(outFile, 'utf8'),
      stderr: fs.readFileSync(errFile, 'utf8'),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The Debian archive this machine installs from, for debootstrap: the first
// source that serves its own release (deb822 .sources or one-line .list).
function debianMirror() {
  if (process.env.VOSKEL_DEBIAN_MIRROR) return process.env.VOSKEL_DEBIAN_MIRROR;
  const release = /^VERSION_CODENAME=(\S+)$/m.exec(fs.readFileSync('/etc/os-release', 'utf8'));
  const dir = '/etc/apt/sources.list.d';
  const files = ['/etc/apt/sources.list',
    ...(fs.existsSync(dir) ? fs.readdirSync(dir).sort().map((name) => path.join(dir, name)) : [])];
  for (const file of files) {
    if (!fs.existsSync(file)) continue;
    const text = fs.readFileSync(file, 'utf8');
    const entries = file.endsWith('.sources')
      ? text.split(/\n\s*\n/).map((stanza) => ({
        uri: (/^URIs:\s*(\S+)/mi.exec(stanza) || [])[1],
        suites: ((/^Suites:\s*(.*)$/mi.exec(stanza) || [])[1] || '').split(/\s+/),
        types: ((/^Types:\s*(.*)$/mi.exec(stanza) || [])[1] || '').split(/\s+/),
      }))
      : text.split('\n').map((line) => /^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)/.exec(line))
        .filter(Boolean).map((m) => ({ uri: m[1], suites: [m[2]], types: ['deb'] }));
    for (const entry of entries) {
      if (entry.uri && entry.types.includes('deb') && release && entry.suites.includes(release[1])) {
        return entry.uri;
      }
    }
  }
  throw new Error('no Debian archive found in the apt sources; set VOSKEL_DEBIAN_MIRROR');
}

// The Debian 13 tree with Wine 10, made the first time. debootstrap runs
// the foreign architecture's second stage in the tree, through qemu.
function ensureTrixie(tree) {
  const ready = path.join(tree.dir, '.voskel-ready');
  if (fs.existsSync(ready)) return;
  if (!fs.existsSync('/usr/sbin/debootstrap')) throw new Error('debootstrap not found: install it');
  const mirror = debianMirror();
  console.log(`win32: making the ${tree.debianArch} Debian 13 tree with Wine 10 in ${tree.dir}`);
  fs.mkdirSync(cache, { recursive: true });
  const work = fs.mkdtempSync(path.join(cache, '.debian13-'));
  try {
    run({
      file: '/usr/sbin/debootstrap',
      args: [`--arch=${tree.debianArch}`, '--variant=minbase', '--include=wine64,wine', 'trixie', work, mirror],
      cwd: '/',
      env: { ...process.env, ...tree.env },
    }, 60 * 60 * 1000);
    fs.rmSync(tree.dir, { recursive: true, force: true });
    fs.renameSync(work, tree.dir);
  } catch (err) {
    fs.rmSync(work, { recursive: true, force: true });
    throw err;
  }
  fs.writeFileSync(ready, `${mirror}\n`);
}

// node.exe of `version` for `arch`, fetched into the cache (or the tree) the
// first time.
function ensureNodeExe(version, arch) {
  const tree = treeFor(version, arch);
  if (tree) ensureTrixie(tree);
  // The package refuses to install on Linux; its tarball is all we need.
  return fetchFile(`node-win-${arch}@${version}`, 'bin/node.exe', nodeExePath(version, arch));
}

// The Wine prefix for `nodeExe`, made the first time and checked to report
// Windows 10 to it.
function ensurePrefix(nodeExe) {
  const tree = treeOf(nodeExe);
  const hostPrefix = tree ? path.join(tree.dir, trixiePrefix) : prefix;
  const ready = path.join(hostPrefix, '.voskel-ready');
  if (fs.existsSync(ready)) return;
  console.log(`win32: making the Wine prefix ${hostPrefix}`);
  fs.rmSync(hostPrefix, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(hostPrefix), { recursive: true });
  const wineBin = tree ? trixieWine : wine;
  const server = path.join(path.dirname(wineBin), 'wineserver');
  run(wineCommand(tree, wineBin, ['wineboot', '--init']));
  run(wineCommand(tree, server, ['-w']));
  run(wineCommand(tree, wineBin,
    ['reg', 'add', 'HKCU\\Software\\Wine', '/v', 'Version', '/d', 'win10', '/f']));
  run(wineCommand(tree, server, ['-w']));
  const probe = runNodeExe(nodeExe, ['-p', 'require("os").release()'], { timeout: 120000 });
  if (probe.status !== 0 || !/^10\./.test(probe.stdout)) {
    throw new Error(`the new prefix does not report Windows 10: ${probe.stdout}${probe.stderr}` +
      `${probe.error ? probe.error.message : ''}`);
  }
  fs.writeFileSync(ready, `${probe.stdout.trim()}\n`);
}

// node.exe of `version` for `arch` (as process.arch spells it; the first
// version of targets.js for it unless given) in a ready prefix; throws if
// Wine is missing or the cache lies inside the package. An arm64 one holds
// qemu's binfmt_misc entry until the process exits (qemu-binfmt.js).
function ensure(version, arch = 'x64') {
  checkCache();
  const wanted = version || VERSIONS[arch][0];
  const tree = treeFor(wanted, arch);
  if (!tree && !fs.existsSync(wine)) throw new Error(`${wine} not found: install wine64`);
  if (tree && tree.emulated) qemu.hold();
  const nodeExe = ensureNodeExe(wanted, arch);
  ensurePrefix(nodeExe);
  return nodeExe;
}

// As ensure(), but a failure ends the script with its message.
function prepare(version, arch) {
  try {
    return ensure(version, arch);
  } catch (err) {
    return fail(err.message);
  }
}

// How the matrix names the Wine that node.exe `version` of `arch` runs in.
function wineName(version, arch = 'x64') {
  return treeFor(version, arch) ? `Wine 10${arch === 'x64' ? '' : ', qemu'}` : 'Wine 8';
}

module.exports = {
  root, cache, VERSIONS, prepare, ensure, runNodeExe, nodeExeCommand, killWine, windowsPath, wineName,
};
