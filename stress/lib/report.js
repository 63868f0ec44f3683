'use strict';
// What every stress script does around its run: a scratch directory that is
// removed afterwards, the counts of each outcome, the problems found, and an
// exit code that says whether there were any.
const fs = require('fs');
const os = require('os');
const path = require('path');

async function inTempDir(prefix, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  try {
    return await fn(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// counts: [outcome, count] pairs, printed in the order given.
function report(title, counts, problems) {
  console.log(title);
  for (const [outcome, count] of counts) console.log(`  ${String(count).padStart(8)}  ${outcome}`);
  for (const problem of problems) console.log(`FAIL: ${problem}`);
  if (problems.length) process.exitCode = 1;
}

function runMain(main) {
  main().catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}

module.exports = { inTempDir, report, runMain };
