// The Debian package's manual page (packaging/linux/tessary-tech.1) names every option that the host's own
// summary (-h) lists: an option added to the host and not to the page would go undocumented.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const BUILD = process.env.TESSARY_BUILD || path.join(repo, 'build');

test('the manual page documents every option of the summary', () => {
  const help = spawnSync(path.join(BUILD, 'host', 'tessary-tech'), ['-h'], { encoding: 'utf8' });
  assert.equal(help.status, 0, help.stderr);
  const options = [...(help.stdout + help.stderr).matchAll(/^ {2}-([a-z][a-z-]*)/gm)].map((m) => m[1]);
  assert.ok(options.length >= 4, `no options read from the summary:\n${help.stdout}${help.stderr}`);
  const page = fs.readFileSync(path.join(repo, 'packaging', 'linux', 'tessary-tech.1'), 'utf8');
  // roff writes a dash as "\-"; an option is documented where it heads an entry of OPTIONS.
  const entries = page.slice(page.indexOf('.SH OPTIONS'), page.indexOf('.SH EXIT STATUS'));
  for (const name of options) {
    const roff = '\\-' + name.replace(/-/g, '\\-');
    assert.ok(entries.split('\n').some((l) => /^\.BI? /.test(l) && l.includes(roff)), `-${name} is not in the manual page's OPTIONS`);
  }
});
