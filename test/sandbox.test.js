'use strict';
// The module in odd sandboxes: a mount namespace without /proc, as minimal
// chroots and some build sandboxes have, and one whose /proc is a fake tree.
// Each case runs a child node under unshare(1) in a private mount namespace
// (so it needs root), bounded by a timeout. The layer's own tests
// (linux/test/sandbox_test.cpp) add a FUSE mount that never answers, a FUSE
// server that answers interrupted requests with EINTR under a storm of
// signals or every request of one kind with EINTR, and system-call filters
// that refuse statx or O_PATH opens.
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test } = require('node:test');

const { read } = require('./binding');
const { FALLBACK, inPrivateMounts, privateMountSkipReason, scratch, skipIf, writeFile } = require('./fixtures');

const root = path.resolve(__dirname, '..');

const skip = privateMountSkipReason();

// The JavaScript read never looks at /proc: what these cases prove of the
// native module's use of it has no counterpart there.
const noProc = FALLBACK && 'the JavaScript read never looks at /proc';

// Runs `script` (given the package root as argv[1]) in a node child whose
// private mount namespace `prepare`, a shell snippet, has set up, and returns
// the parsed last line of its output.
const inNamespace = (prepare, script) => inPrivateMounts(prepare, script, [root]);

// The outcome of one read, in a form that passes through JSON.
const OUTCOME = `async (p) => {
  try {
    return { content: (await read(p)).toString() };
  } catch (err) {
    return 'code' in err ? { message: err.message, code: err.code } : { message: err.message };
  }
}`;
const outcome = eval(OUTCOME);  // the same function here, outside any sandbox

function targets(dir) {
  writeFile(dir, 'plain', 'plain bytes');
  writeFile(dir, 'other', 'OTHER bytes');
  fs.symlinkSync(path.join(dir, 'plain'), path.join(dir, 'link'));
  fs.mkdirSync(path.join(dir, 'dir'));
  fs.symlinkSync(path.join(dir, 'dir'), path.join(dir, 'dirlink'));
  assert.strictEqual(spawnSync('mkfifo', [path.join(dir, 'fifo')]).status, 0);
  return ['plain', 'missing', 'link', 'dirlink', 'fifo', 'dir']
    .map((name) => path.join(dir, name)).concat(['/dev/null', '/dev/zero']);
}

test(...skipIf(skip, 'without /proc, plain files are read and everything else is refused as with it'), async (t) => {
  const paths = targets(scratch(t));
  const want = await Promise.all(paths.map(outcome));
  assert.deepStrictEqual(want[0], { content: 'plain bytes' });
  const got = inNamespace('umount -l /proc; test ! -e /proc/self', `
    const { read } = require(process.argv[1] + '/test/binding.js');
    const outcome = ${OUTCOME};
    Promise.all(${JSON.stringify(paths)}.map(outcome)).then((r) => console.log(JSON.stringify(r)));
  `);
  assert.deepStrictEqual(got, want);
});

// Without /proc the path is opened a second time. A link swapped in between
// the two opens is not followed; a FIFO swapped in is opened without waiting
// for a writer, and refused.
test(...skipIf(skip || noProc, 'without /proc, a path swapped with a link or a FIFO yields only the plain file'), () => {
  for (const swapIn of ['link', 'fifo']) {
    const { problems, counts } = inNamespace('umount -l /proc; test ! -e /proc/self', `
      const { runSwapRace, judge } = require(process.argv[1] + '/stress/swap-race.js');
      runSwapRace({ reads: 10000, inFlight: 32, seconds: 30, swapIn: '${swapIn}' }).then((counts) =>
        console.log(JSON.stringify({ problems: judge(counts), counts: [...counts] })));
    `);
    assert.deepStrictEqual(problems, [], `${swapIn}: ${JSON.stringify(counts)}`);
  }
});

test(...skipIf(skip || noProc, 'a /proc whose fd entries name other files makes read refuse, never return their bytes'), (t) => {
  const dir = scratch(t);
  const [plain] = targets(dir);
  for (const fake of [path.join(dir, 'other'), '/dev/zero']) {
    const got = inNamespace(`mount -t tmpfs none /proc; mkdir -p /proc/self/fd;
      i=0; while [ $i -lt 1024 ]; do ln -s '${fake}' /proc/self/fd/$i; i=$((i+1)); done`, `
      const { read } = require(process.argv[1]);
      const outcome = ${OUTCOME};
      outcome(${JSON.stringify(plain)}).then((r) => console.log(JSON.stringify(r)));
    `);
    assert.deepStrictEqual(got, { message: 'VOSKEL_FILE_UNSAFE' }, fake);
  }
});
