// The app window's browser is started on a forwarding page, never on the launch address itself: every user
// of the machine can read every process's command line, and the launch address holds the local key, which
// opens the host (POST /local/session hands out the technician's token). No process's arguments or
// environment hold a key that opens the host; the page is the user's alone; a real browser that opens it
// arrives at the console, and then the page goes.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { scenario } = require('./harness');

const canSwitchUser = process.getuid && process.getuid() === 0 && spawnSync('sh', ['-c', 'command -v runuser']).status === 0;

// Every 48-digit hexadecimal run in the arguments and environment of every process we may read.
function keysInProcesses() {
  const found = new Map();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    for (const part of ['cmdline', 'environ']) {
      let text;
      try { text = fs.readFileSync(`/proc/${pid}/${part}`, 'latin1'); } catch (e) { continue; }
      for (const m of text.matchAll(/[0-9a-fA-F]{48}/g)) found.set(m[0].toLowerCase(), `${pid}/${part}`);
    }
  }
  return found;
}

async function until(what, fn, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

scenario('the app window opens on a private forwarding page: no key in any command line, and the page goes once used',
  async (s) => {
    fs.chmodSync(s.dir, 0o755);
    const runtime = path.join(s.dir, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    // A stand-in browser that keeps its arguments, and keeps running (its command line stays readable)
    // until the test ends it.
    const bin = path.join(s.dir, 'bin');
    fs.mkdirSync(bin);
    const record = path.join(s.dir, 'browser.args');
    fs.writeFileSync(path.join(bin, 'chromium'),
      `#!/bin/sh\nprintf '%s\\n' "$$" "$@" > '${record}.new' && mv '${record}.new' '${record}'\nsleep 120\n`, { mode: 0o755 });
    const host = await s.host('ws://127.0.0.1:9/remote', {
      window: true,
      env: { PATH: bin + path.delimiter + process.env.PATH, XDG_RUNTIME_DIR: runtime, TESSARY_DOWNLOAD_BASE: 'http://127.0.0.1:9' },
    });
    const [browserPid, ...args] = (await until('the app window', () => fs.existsSync(record) && fs.readFileSync(record, 'utf8')))
      .trimEnd().split('\n');
    try {
      assert.deepEqual(args.slice(1), ['--window-size=1060,700', '--no-first-run']);
      const m = /^--app=(file:\/\/(\/.*))$/.exec(args[0]);
      assert.ok(m, args[0]);
      const pageUrl = m[1];
      const file = decodeURIComponent(m[2]);
      assert.equal(path.dirname(file), runtime, 'the page lies in the user\'s runtime folder');

      // Nothing any process shows leads to the host: not the key, nor any other key-like value.
      const keys = keysInProcesses();
      assert.ok(!keys.has(host.key), `the local key is readable in /proc/${keys.get(host.key)}`);
      for (const [candidate, where] of keys) {
        const res = await fetch(host.origin + '/local/config', { headers: { 'X-Local-Key': candidate } });
        assert.equal(res.status, 403, `the value in /proc/${where} opens the host`);
      }

      // The page is the user's alone, and what it holds is the launch address.
      const st = fs.statSync(file);
      assert.equal(st.mode & 0o777, 0o600);
      assert.equal(st.uid, process.getuid());
      assert.ok(fs.readFileSync(file, 'utf8').includes(`location.replace("${host.url}")`));
      if (canSwitchUser) {
        fs.chmodSync(runtime, 0o755);  // only the file's own mode stands in the way now
        const other = spawnSync('runuser', ['-u', 'nobody', '--', 'cat', file], { stdio: 'ignore' });
        fs.chmodSync(runtime, 0o700);
        assert.notEqual(other.status, 0, 'another user read the forwarding page');
      }

      // A real browser on that page arrives at the console with the key, and the page goes.
      const page = await s.page(host, { url: pageUrl });
      await page.waitForURL(host.url);
      await page.waitForFunction(() => document.getElementById('server').textContent === '127.0.0.1:9');
      await until('the forwarding page to go', () => !fs.existsSync(file));
      assert.deepEqual(fs.readdirSync(runtime).filter((f) => f.startsWith('tessary-')), []);
    } finally {
      try { process.kill(Number(browserPid)); } catch (e) { /* already gone */ }
    }
  });
