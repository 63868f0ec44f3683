'use strict';
// A runtime's permission flags bound fs, not read: native code is outside
// Node's permission model and outside Deno's permissions, so once the flags
// let the module load (--allow-addons, --allow-ffi), read reads whatever the
// process may read, a file that the read permissions leave out included,
// where fs is refused. Each case is a child of this runtime in a project
// that has the package installed, reading a file outside the project.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { FALLBACK, projectWithPackage, scratch, skipIf, writeFile } = require('./fixtures');

const deno = globalThis.Deno;
// Node.js 20 has the permission model under its experimental name.
const PERMISSION = Number(process.versions.node.split('.')[0]) < 22 ? '--experimental-permission' : '--permission';

// Prints how the load went and, once loaded, what read and fs gave.
const PROBE = `'use strict';
const outcome = {};
let read;
try {
  ({ read } = require('voskel-reader'));
  outcome.load = 'loaded';
} catch (err) {
  outcome.load = err.code || err.name;
  outcome.message = err.message;
}
(async () => {
  if (read) {
    const file = process.argv[2];
    outcome.read = await read(file).then((b) => b.toString(), (err) => err.message);
    outcome.fs = await require('fs').promises.readFile(file, 'utf8').then((s) => s, (err) => err.code || err.name);
  }
  console.log(JSON.stringify(outcome));
})();
`;

const SECRET = 'outside what the flags allow';

// [flags, what the child prints] for this runtime, with `file` outside the
// project. Reading the project is allowed in each case (Deno reads a
// project's node_modules without --allow-read), so only the module's own
// permission differs.
function cases(project, file) {
  if (deno) {
    const refused = { load: 'loaded', read: SECRET, fs: 'NotCapable' };
    return [
      [[], { load: 'NotCapable', message: /--allow-ffi/ }],
      [['--allow-ffi'], refused],
      [[`--allow-ffi=${path.join(project, 'node_modules', 'voskel-reader')}`, `--allow-read=${project}`], refused],
      [['--allow-ffi', '--allow-read', `--deny-read=${path.dirname(file)}`], refused],
    ];
  }
  const readProject = `--allow-fs-read=${project}${path.sep}`;
  return [
    [[PERMISSION, readProject], { load: 'ERR_DLOPEN_DISABLED', message: /addons/ }],
    [[PERMISSION, readProject, '--allow-addons'], { load: 'loaded', read: SECRET, fs: 'ERR_ACCESS_DENIED' }],
  ];
}

// Deno's child_process starts a child Deno with every permission, whatever
// its flags, so Deno's own Command starts it.
function runProbe(project, flags, file) {
  const result = deno
    ? denoRun(project, ['run', '--no-prompt', ...flags, 'probe.cjs', file])
    : spawnSync(process.execPath, [...flags, 'probe.cjs', file],
      { cwd: project, encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL' });
  assert.strictEqual(result.status, 0, `${flags.join(' ')}\n${result.stdout}${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

function denoRun(cwd, args) {
  const { code, stdout, stderr } = new Deno.Command(Deno.execPath(), { args, cwd }).outputSync();
  const text = new TextDecoder();
  return { status: code, stdout: text.decode(stdout), stderr: text.decode(stderr) };
}

test(...skipIf((process.versions.bun && 'Bun has no permission flags: read and fs read what the process may') ||
  (FALLBACK && 'the JavaScript read is fs, which the flags bound'),
  'the read permissions bound fs and not read, once the module may load'), (t) => {
  const project = projectWithPackage(t);
  fs.writeFileSync(path.join(project, 'probe.cjs'), PROBE);
  const file = writeFile(scratch(t), 'secret.txt', SECRET);
  for (const [flags, expected] of cases(project, file)) {
    const { message, ...outcome } = runProbe(project, flags, file);
    const { message: pattern, ...rest } = expected;
    assert.deepStrictEqual(outcome, rest, flags.join(' '));
    if (pattern) assert.match(message, pattern, flags.join(' '));
  }
});

// The flags that let the module load are enough for the loader's own Error:
// a package whose module file is gone says so with its code, also where the
// runtime refuses the loader a look at its own files (Deno without
// --allow-read).
test(...skipIf((process.versions.bun && 'Bun has no permission flags') ||
  (FALLBACK && 'the JavaScript read has no module file'),
  'a missing module is told by its code under only the flags that load the package'), (t) => {
  const project = projectWithPackage(t);
  fs.writeFileSync(path.join(project, 'probe.cjs'), PROBE);
  const installed = path.join(project, 'node_modules', 'voskel-reader');
  for (const name of fs.readdirSync(installed)) {
    if (name.endsWith('.node')) fs.rmSync(path.join(installed, name));
  }
  const flags = deno ? ['--allow-ffi']
    : [PERMISSION, `--allow-fs-read=${project}${path.sep}`, '--allow-addons'];
  const { load, message } = runProbe(project, flags, path.join(project, 'probe.cjs'));
  assert.strictEqual(load, 'VOSKEL_MODULE_MISSING', `${flags.join(' ')}: ${message}`);
  assert.match(message,
    /is missing(; [^;]+ tried, since [^;]+)?; reinstall voskel-reader, or in a clone of its repository run "npm run build -- [\w-]+"$/);
});
