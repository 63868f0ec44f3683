'use strict';
// Loads the native module built for this platform from the package root.
const path = require('path');

const SUPPORTED = ['linux-x64', 'linux-arm64', 'win32-x64'];
const target = `${process.platform}-${process.arch}`;
const file = path.join(__dirname, `voskel-reader-${target}.node`);

function load() {
  if (!SUPPORTED.includes(target)) {
    throw new Error(`voskel-reader: no native module for ${target}; ` +
      `supported platforms: ${SUPPORTED.join(', ')}`);
  }
  try {
    return require(file);
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND' && !require('fs').existsSync(file)) {
      throw new Error(`voskel-reader: ${path.basename(file)} is missing; ` +
        'build it with "npm run build" (supported platforms: ' + `${SUPPORTED.join(', ')})`);
    }
    throw err;
  }
}

const binding = load();

module.exports = { read: binding.read };
