#!/usr/bin/env node
// Configures and builds the native module for this machine with CMake, into
// build/<platform>, and the module file into the package root.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const headers = path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] }));
const buildDir = path.join(root, 'build', process.platform);
const moduleFile = path.join(root, `voskel-reader-${process.platform}-${process.arch}.node`);

function run(cmd, args) {
  const result = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (result.error) {
    console.error(`build: cannot run ${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status || 1);
}

run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_HEADERS_DIR=${headers}`]);
run('cmake', ['--build', buildDir, '--parallel', String(Math.max(1, os.cpus().length))]);
