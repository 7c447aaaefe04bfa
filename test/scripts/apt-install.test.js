// The set-up's package installation (scripts/apt-install.sh) while another package manager holds the
// dpkg or apt lock: it waits, says so, and goes on once the lock is free (or its time is up). apt-get is a
// stand-in on PATH that records its calls; the lock is a file of the test held with flock(1).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.resolve(__dirname, '..', '..', 'scripts', 'apt-install.sh');

// A stand-in apt-get: appends its arguments (one call a line, LC_ALL first) to calls.txt. FAKE_APT_PLAN
// lists what its install calls do in turn ("ok", "lock": refused for the lists' lock, "missing": a
// package apt does not know); later calls do what the last did.
function stage(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'apt-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'apt-get'), `#!/bin/sh
echo "$LC_ALL $*" >> "${dir}/calls.txt"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
n=$(grep -c ' install ' "${dir}/calls.txt")
set -- $FAKE_APT_PLAN
while [ "$n" -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n - 1)); done
case $1 in
  ok) exit 0 ;;
  lock) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2; exit 100 ;;
  missing) echo "E: Unable to locate package no-such-package" >&2; exit 100 ;;
esac
`, { mode: 0o755 });
  // Whoever runs the tests without root gets the script's sudo; it must reach the stand-in all the same.
  fs.writeFileSync(path.join(bin, 'sudo'), '#!/bin/sh\nexec "$@"\n', { mode: 0o755 });
  const lock = path.join(dir, 'lock-frontend');
  fs.writeFileSync(lock, '');
  return {
    dir,
    lock,
    calls: () => (fs.existsSync(path.join(dir, 'calls.txt')) ? fs.readFileSync(path.join(dir, 'calls.txt'), 'utf8').trim().split('\n') : []),
    env: (extra) => ({ ...process.env, PATH: bin + path.delimiter + process.env.PATH, TESSARY_APT_LOCKS: lock, ...extra }),
  };
}

// A program with its output collected line by line; `line(re)` resolves on the first line that matches.
function start(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const lines = [];
  const waiters = [];
  const feed = (stream) => {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      rest += d;
      let i;
      while ((i = rest.indexOf('\n')) >= 0) {
        const l = rest.slice(0, i);
        rest = rest.slice(i + 1);
        lines.push(l);
        for (const w of waiters.splice(0)) if (!w(l)) waiters.push(w);
      }
    });
  };
  feed(child.stdout);
  feed(child.stderr);
  const ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return {
    child,
    lines,
    ended,
    line(re) {
      const seen = lines.find((l) => re.test(l));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        ended.then(() => reject(new Error(`ended without a line matching ${re}:\n${lines.join('\n')}`)));
        waiters.push((l) => (re.test(l) ? (resolve(l), true) : false));
      });
    },
    stop() { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } },
  };
}

// Holds the lock file until stopped: flock(1) locks it, says so, and leaves the lock to its sleeping child.
async function holdLock(t, file) {
  const holder = start('flock', [file, '-c', 'echo locked; exec sleep 600'], process.env);
  t.after(() => holder.stop());
  await holder.line(/^locked$/);
  return holder;
}

const installCalls = (calls) => calls.filter((c) => / install /.test(c));

test('a held lock is waited for, with one line that says so, and the install follows its release', { timeout: 60000 }, async (t) => {
  const s = stage(t);
  const holder = await holdLock(t, s.lock);
  const run = start(SCRIPT, ['pkg-one', 'pkg-two'], s.env());
  t.after(() => run.stop());
  const waiting = await run.line(/^Waiting for the package manager/);
  assert.match(waiting, new RegExp(`^Waiting for the package manager: ${s.lock} is held by process ${holder.child.pid} \\(flock\\) \\(at most 300 s\\)\\.\\.\\.$`));
  assert.deepEqual(s.calls(), [], 'nothing runs apt while the lock is held');

  holder.stop();
  await run.line(/^The package manager is free; going on\.$/);
  assert.deepEqual(await run.ended, { code: 0, signal: null }, run.lines.join('\n'));
  const installs = installCalls(s.calls());
  assert.equal(installs.length, 1, s.calls().join('\n'));
  assert.match(installs[0], /^C\.UTF-8 -o DPkg::Lock::Timeout=(\d+) install -y -qq --no-install-recommends pkg-one pkg-two$/);
  const timeout = Number(/Timeout=(\d+)/.exec(installs[0])[1]);
  assert.ok(timeout > 0 && timeout <= 300, installs[0]);
  assert.equal(run.lines.filter((l) => /^Waiting/.test(l)).length, 1, 'the wait is told once');
});

test('what apt answers, with the locks free', { timeout: 60000 }, async (t) => {
  const cases = [
    // Another manager took the lists' lock between the check and apt's start: apt is asked again.
    { name: 'refused once for a lock', plan: 'lock ok', code: 0, installs: 2, stderr: null },
    // Any other failure is apt's to tell, at once and once.
    { name: 'an unknown package', plan: 'missing', code: 100, installs: 1, stderr: /Unable to locate package no-such-package/ },
  ];
  for (const c of cases) {
    const s = stage(t);
    const run = start(SCRIPT, ['no-such-package'], s.env({ FAKE_APT_PLAN: c.plan }));
    t.after(() => run.stop());
    assert.deepEqual(await run.ended, { code: c.code, signal: null }, `${c.name}: ${run.lines.join('\n')}`);
    assert.equal(installCalls(s.calls()).length, c.installs, `${c.name}: ${s.calls().join('\n')}`);
    if (c.stderr) assert.ok(run.lines.some((l) => c.stderr.test(l)), `${c.name}: ${run.lines.join('\n')}`);
    else assert.ok(!run.lines.some((l) => /Could not get lock/.test(l)), `${c.name}: a retried refusal is not shown`);
    assert.ok(!run.lines.some((l) => /^Waiting/.test(l)), `${c.name}: no lock was held`);
  }
});

test('a lock held past the time limit: the run goes on and apt tells the outcome', { timeout: 60000 }, async (t) => {
  const s = stage(t);
  await holdLock(t, s.lock);
  const run = start(SCRIPT, ['pkg-one'], s.env({ TESSARY_APT_LOCK_WAIT: '0', FAKE_APT_PLAN: 'lock' }));
  t.after(() => run.stop());
  await run.line(new RegExp(`^The package manager still holds ${s.lock} after 0 s; going on`));
  assert.deepEqual(await run.ended, { code: 100, signal: null }, run.lines.join('\n'));
  assert.ok(run.lines.some((l) => /Could not get lock/.test(l)), 'apt\'s refusal is shown once time is up');
  assert.match(installCalls(s.calls())[0], /DPkg::Lock::Timeout=0 install/);
});
