'use strict';
// How a skipped test says why, in what every runner prints. node --test
// prints the reason a test is skipped with; bun test and deno test print only
// that it was skipped, and its name. So a skipped test's name ends with
// " [skipped: reason]" as well: the tests name their skips so, and the
// runtime matrix reads the reason back from any runner's report.
const SKIPPED = / \[skipped: (.*)\]$/s;

function skippedName(name, reason) {
  return `${name} [skipped: ${reason}]`;
}

// The reason that skippedName put into a test's name, or null.
function skipReasonIn(name) {
  const m = SKIPPED.exec(name);
  return m && m[1];
}

module.exports = { skippedName, skipReasonIn };
