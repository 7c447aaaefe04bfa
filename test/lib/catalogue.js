// The message catalogue of the session engine (web/session/messages.js) as the page parses it, as plain
// data that a test may read or change.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const FILE = path.join(__dirname, '..', '..', 'web', 'session', 'messages.js');

function pageCatalogue() {
  const ctx = { window: {} };
  vm.runInNewContext(fs.readFileSync(FILE, 'utf8'), ctx, { filename: FILE });
  return JSON.parse(JSON.stringify(ctx.window.NimbMessages));
}

module.exports = { pageCatalogue };
