// `make run` as a newcomer meets it (scripts/run.sh on the build): with no desktop the app waits past the
// idle limit for the printed address to be opened, the printed details sign in, a second run beside the
// first keeps its own logs, and each run says why it ended.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { scenario, signIn, haveKeyringTools, BUILD } = require('./harness');

const RUN = path.resolve(__dirname, '..', '..', 'scripts', 'run.sh');

// What a run prints up to its "Registros em" line, and the log folder it names there.
async function started(run) {
  const m = await run.waitFor('stdout', /^Registros em (.+)\. Ctrl\+C encerra tudo\.$/, 30000);
  const printed = run.output.filter((l) => l.startsWith('[stdout] ')).map((l) => l.slice(9)).join('\n');
  return { printed, logs: m[1] };
}

function readLogs(folder) {
  const out = {};
  for (const name of ['relay.out', 'relay.log', 'host.log']) out[name] = fs.readFileSync(path.join(folder, name), 'utf8');
  return out;
}

const mode = (file) => fs.statSync(file).mode & 0o777;

// Whether the Unix user nobody can read the file (only root can ask).
function nobodyReads(file) {
  return spawnSync('runuser', ['-u', 'nobody', '--', 'cat', file], { stdio: 'ignore' }).status === 0;
}
const canSwitchUser = process.getuid && process.getuid() === 0 && spawnSync('sh', ['-c', 'command -v runuser']).status === 0;

scenario('make run without a desktop waits past the idle limit; a second run beside it keeps apart and says why it ended',
  { timeout: 150000 }, async (s) => {
    // The stage's folder is opened to other users, so that only the run's own modes keep its logs private.
    fs.chmodSync(s.dir, 0o755);
    const logRoot = path.join(s.dir, 'run-logs');
    const env = {
      ...process.env,
      TESSARY_RUN_LOGS: logRoot,
      TESSARY_TICK_MS: '100',
      TESSARY_IDLE_MS: '1500',
      XDG_CONFIG_HOME: path.join(s.dir, 'config'),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(s.dir, 'no-bus'),
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;

    const first = s.start('run 1 (no desktop)', RUN, [BUILD], env);
    const one = await started(first);
    const address = /^Endereço do app: (http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]{48})$/m.exec(one.printed)[1];
    assert.match(one.printed, /Sem área de trabalho/);
    assert.match(one.printed, /^Aviso: nenhum chaveiro \(Secret Service\) respondeu/m, 'no keyring: the run says so');
    assert.match(one.printed, /Troca de monitor: Financeiro 01\./);
    const ana = /^ {2}(ana@\S+) {2}senha (\S+) {2}— autenticador já configurado, segredo ([A-Z2-7]+)$/m.exec(one.printed);
    assert.ok(ana, one.printed);
    const logsBefore = readLogs(one.logs);

    // The second run has a desktop (a stand-in browser that opens nothing) and a keyring. It was started
    // after the first, so by the time its host has ended by the idle rule the first one's host has been
    // without any page for longer than the idle limit too.
    const bin = path.join(s.dir, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'microsoft-edge'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const keyring = haveKeyringTools() ? await s.keyring() : null;
    const second = s.start('run 2 (desktop)', RUN, [BUILD], {
      ...env, DISPLAY: ':97', PATH: bin + path.delimiter + env.PATH, ...(keyring ? keyring.env : {}),
    });
    const two = await started(second);
    assert.notEqual(two.logs, one.logs, 'each run logs into a folder of its own');
    assert.match(two.printed, /O app abre a janela dele num navegador desta máquina; se ela não abrir, uma linha aqui avisa/);
    if (keyring) assert.doesNotMatch(two.printed, /nenhum chaveiro/, 'a keyring answers: no hint');
    await second.waitFor('stdout', /^O app foi encerrado: as janelas dele foram fechadas, ou nenhuma deu sinal por mais de 1500 ms\.$/, 30000);
    assert.deepEqual(await second.exitPromise, { code: 0, signal: null });

    // The first run is still there: its address opens, the printed details sign in, the machines show.
    assert.equal(first.exited, null, first.log());
    const page = await s.page({ url: address, origin: new URL(address).origin });
    await signIn(page, { email: ana[1], password: ana[2], totpSecret: ana[3] });
    await page.waitForFunction(() => document.querySelectorAll('#list .row-m').length === 12);
    assert.equal(await page.textContent('#machines-sub'), '12 máquinas da Empresa Demo · ' +
      await page.$$eval('#list .row-m.on', (rows) => rows.length) + ' online');

    // Both runs' logs are whole, separate and private.
    const runs = fs.readdirSync(logRoot).sort();
    assert.deepEqual(runs.map((r) => path.join(logRoot, r)), [one.logs, two.logs].sort());
    const logsAfter = readLogs(one.logs);
    for (const name of Object.keys(logsBefore)) {
      assert.ok(logsAfter[name].startsWith(logsBefore[name]), `${name} of the first run was kept`);
    }
    assert.match(logsAfter['relay.out'], /^Demonstração pronta/);
    assert.ok(logsAfter['relay.out'].includes(`  ${ana[1]}  senha ${ana[2]}  `));
    assert.ok(logsAfter['host.log'].includes('JANELA ' + address));
    const logsTwo = readLogs(two.logs);
    for (const [run, logs] of [['first', logsAfter], ['second', logsTwo]]) {
      for (const [name, text] of Object.entries(logs)) assert.ok(!text.includes('\0'), `${run} run's ${name} holds NUL bytes`);
    }
    assert.equal(mode(logRoot), 0o700);
    for (const folder of [one.logs, two.logs]) {
      assert.equal(mode(folder), 0o700, folder);
      for (const name of Object.keys(logsBefore)) assert.equal(mode(path.join(folder, name)), 0o600, name);
    }
    if (canSwitchUser) {
      const open = path.join(s.dir, 'open.txt');
      fs.writeFileSync(open, 'anyone\n', { mode: 0o644 });
      assert.equal(nobodyReads(open), true, 'nobody reads an open file beside the logs');
      for (const name of Object.keys(logsBefore)) assert.equal(nobodyReads(path.join(one.logs, name)), false, name);
    }

    // A browser that hands the address over and ends with status 0 opened the window as far as anyone
    // can tell: nothing says otherwise.
    assert.ok(!second.output.some((l) => /não abriu/.test(l)), second.log());

    // Ctrl+C ends the run and everything it started, as a normal end.
    process.kill(first.child.pid, 'SIGINT');
    assert.deepEqual(await first.exitPromise, { code: 0, signal: null });
    await assert.rejects(fetch(new URL(address).origin + '/'), 'the app is gone with its run');
  });

// Every program the host tries for its window on Linux (host/platform/linux/desktop.cpp), then the opener.
const BROWSERS = ['microsoft-edge', 'microsoft-edge-stable', 'chromium', 'chromium-browser', 'google-chrome',
  'google-chrome-stable', 'brave-browser', 'vivaldi', 'vivaldi-stable'];

scenario('make run with a desktop whose browsers refuse to start says so in one line, with the address; Ctrl+C is a normal end',
  { timeout: 90000 }, async (s) => {
    // Stand-ins for all of them ahead of the system's on PATH, each ending at once with a failure, as
    // Chromium does when root starts it without its sandbox switch; the opener finds no handler.
    const bin = path.join(s.dir, 'bin');
    fs.mkdirSync(bin);
    for (const name of BROWSERS) {
      fs.writeFileSync(path.join(bin, name), '#!/bin/sh\necho "Running as root without --no-sandbox is not supported." >&2\nexit 1\n', { mode: 0o755 });
    }
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    const env = {
      ...process.env,
      TESSARY_RUN_LOGS: path.join(s.dir, 'run-logs'),
      XDG_CONFIG_HOME: path.join(s.dir, 'config'),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(s.dir, 'no-bus'),
      DISPLAY: ':97',
      PATH: bin + path.delimiter + process.env.PATH,
    };
    delete env.WAYLAND_DISPLAY;
    const run = s.start('run (browsers refuse)', RUN, [BUILD], env);
    // Once the run has closed its output, every line of it has been read.
    const closed = new Promise((resolve) => run.child.once('close', resolve));
    const { printed } = await started(run);
    const address = /^Endereço do app: (http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]{48})$/m.exec(printed)[1];
    assert.doesNotMatch(printed, /abre sozinha|abriu/, 'nothing claims a window before it is known');

    const told = await run.waitFor('stdout', /^A janela do app não abriu \((.+)\); abra o endereço do app num navegador: (\S+)$/);
    assert.equal(told[2], address);
    const reasons = told[1].split('; ');
    assert.deepEqual(reasons, [...BROWSERS.map((b) => `${path.join(bin, b)} terminou com status 1`),
      'o navegador padrão terminou com status 3']);
    // The app still serves, for the address to be opened by hand.
    assert.equal((await fetch(new URL(address).origin + '/')).status, 200);

    // Ctrl+C, as a terminal sends it: to the whole group.
    process.kill(-run.child.pid, 'SIGINT');
    await closed;
    assert.deepEqual(run.exited, { code: 0, signal: null }, run.log());
    const lines = run.output.filter((l) => l.startsWith('[stdout] ')).map((l) => l.slice(9));
    assert.ok(lines.includes('Encerrando...'), run.log());
    assert.equal(lines.filter((l) => /não abriu/.test(l)).length, 1, 'said once');
    await assert.rejects(fetch(new URL(address).origin + '/'), 'the app is gone with its run');
  });
