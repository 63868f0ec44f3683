#!/usr/bin/env node
// Runs every script in stress/ in turn, each with its own bounded counts and
// a time limit, and fails when any of them fails, crashes or overruns.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const dir = path.resolve(__dirname, '..', '..', 'stress');
const LIMIT_MS = 10 * 60 * 1000;
let failed = 0;
for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js')).sort()) {
  console.log(`== ${name}`);
  const result = spawnSync(process.execPath, [path.join(dir, name)], {
    stdio: 'inherit', timeout: LIMIT_MS, killSignal: 'SIGKILL',
  });
  if (result.status !== 0) {
    failed++;
    console.log(`== ${name} FAILED: ${result.signal ? `killed by ${result.signal}` : `exit ${result.status}`}`);
  }
}
if (failed) process.exitCode = 1;
