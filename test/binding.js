'use strict';
// The read() that the tests exercise: what the package gives on the platform
// that VOSKEL_TEST_PLATFORM names (darwin: the JavaScript read of the
// platforms without a module, run here), else on this one. Only the tests
// read the variable; the children they start load this file and inherit it.
const path = require('path');
const { loadBinding } = require('../loader');

module.exports = loadBinding({
  platform: process.env.VOSKEL_TEST_PLATFORM || process.platform,
  arch: process.arch,
  dir: path.join(__dirname, '..'),
});
