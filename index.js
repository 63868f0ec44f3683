'use strict';
// The package: read() from the native module for this platform.
const { loadBinding } = require('./loader');

const binding = loadBinding({ platform: process.platform, arch: process.arch, dir: __dirname });

module.exports = { read: binding.read };
