'use strict';
module.exports = { read() { throw new Error('not yet'); } };
