// scripts/wine-run.sh --exit-status, which every Windows test runs under: it ends with the status that
// Windows recorded for the program, whatever became of wine's Unix process.
//   node wine_run_test.mjs --wine-run scripts/wine-run.sh --prefix PREFIX --exit-status exit_status.exe
//                          --record-args record_args.exe
// First with a stand-in for wine, which plays what the wine server does to a process that tears down
// (a SIGKILL after the status was recorded, or before); then with the real Wine and the real tool.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['wine-run', 'prefix', 'exit-status', 'record-args']) if (!opts[k]) throw new Error(`--${k} is missing`);

const work = mkdtempSync(join(tmpdir(), 'wine-run-test-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// Runs the wrapper to its end: its status (or the signal that ended it), standard output and error.
function run(args, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(opts['wine-run'], args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, out, err }));
  });
}

// ---- the wrapper's rules, with a stand-in for wine ---------------------------------------------------------

// The stand-in is called as wine TOOL --status-file Z:\...\FILE PROGRAM ARGS...; it records its arguments,
// prints a line on each stream, then does what FAKE_WINE says: "record N" writes N where the tool would,
// "killed" ends its own process with SIGKILL, "exit N" ends with N. The prefix is marked ready and the
// stand-in server answers that it serves already, so nothing else of Wine is asked for.
function fakeWine() {
  const bin = join(work, 'fake-bin');
  mkdirSync(bin, { recursive: true });
  const wine = `#!/bin/sh
printf '%s\\n' "$@" > "$FAKE_WINE_ARGS"
echo "program output"
echo "program errors" >&2
file=$(printf '%s' "$3" | sed 's/^Z://' | tr '\\\\' /)
for step in $FAKE_WINE; do
  case $step in
    record:*) printf '%s\\r\\n' "\${step#record:}" > "$file" ;;
    killed) kill -KILL $$ ;;
    exit:*) exit "\${step#exit:}" ;;
  esac
done
exit 0
`;
  writeFileSync(join(bin, 'wine'), wine);
  writeFileSync(join(bin, 'wineserver'), '#!/bin/sh\nexit 2\n');
  for (const f of ['wine', 'wineserver']) chmodSync(join(bin, f), 0o755);
  const prefix = join(work, 'fake-prefix');
  mkdirSync(prefix, { recursive: true });
  writeFileSync(join(prefix, '.tessary-ready'), '');
  const tool = join(work, 'exit_status.exe');
  writeFileSync(tool, '');
  return { bin, prefix, tool };
}

test('the status is the one Windows recorded, not that of the Unix process', async () => {
  const fake = fakeWine();
  const argsFile = join(work, 'fake-args');
  const cases = [
    // The case that made the suite fail by chance: a test that passed, whose process was then killed.
    { name: 'a pass, then killed as it tore down', steps: 'record:0 killed', code: 0 },
    { name: 'a failure, then killed', steps: 'record:1 killed', code: 1 },
    { name: 'a failure wine reported as a pass', steps: 'record:3 exit:0', code: 3 },
    { name: 'killed before the program ended', steps: 'killed', code: 137 },
    { name: 'a tool that ended without a record', steps: 'exit:0', code: 125 },
    { name: 'a tool that failed without a record', steps: 'exit:127', code: 127 },
    { name: 'a status of 256 is no success', steps: 'record:256 exit:0', code: 255, err: /Windows status 0x00000100/ },
    { name: 'an exception code', steps: 'record:3221225477 killed', code: 255, err: /Windows status 0xC0000005/ },
  ];
  for (const c of cases) {
    const env = { ...process.env, PATH: fake.bin + ':' + process.env.PATH, FAKE_WINE: c.steps, FAKE_WINE_ARGS: argsFile };
    const r = await run(['--exit-status', fake.tool, fake.prefix, '/opt/some dir/prog.exe', 'a b', '--flag'], env);
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: c.code, signal: null }, `${c.name}: ${r.err}`);
    // The program's streams pass through untouched.
    assert.equal(r.out, 'program output\n', c.name);
    assert.match(r.err, /^program errors\n/, c.name);
    if (c.err) assert.match(r.err, c.err, c.name);
    const [tool, flag, file, ...rest] = readFileSync(argsFile, 'utf8').trimEnd().split('\n');
    assert.equal(tool, fake.tool, c.name);
    assert.equal(flag, '--status-file', c.name);
    assert.match(file, /^Z:\\.*\\tessary-wine-status\.\w+$/, c.name);
    // The tool starts the program the Windows way: a Linux path is given as drive Z:'s.
    assert.deepEqual(rest, ['Z:\\opt\\some dir\\prog.exe', 'a b', '--flag'], c.name);
  }
});

test('a program named by a path relative to here is given its full Windows path; a bare name is left alone', async () => {
  const fake = fakeWine();
  const argsFile = join(work, 'fake-args-relative');
  const env = { ...process.env, PATH: fake.bin + ':' + process.env.PATH, FAKE_WINE: 'record:0', FAKE_WINE_ARGS: argsFile };
  const programOf = async (program) => {
    const r = await run(['--exit-status', fake.tool, fake.prefix, program, 'x'], env);
    assert.equal(r.code, 0, r.err);
    return readFileSync(argsFile, 'utf8').trimEnd().split('\n')[3];
  };
  assert.equal(await programOf('sub dir/prog.exe'), 'Z:' + join(process.cwd(), 'sub dir', 'prog.exe').split('/').join('\\'));
  assert.equal(await programOf('cmd'), 'cmd');
});

test('a missing tool is a refusal, not a run without it', async () => {
  const r = await run(['--exit-status', join(work, 'no-such-tool.exe'), opts.prefix, 'cmd', '/c', 'exit', '0']);
  assert.equal(r.code, 64);
  assert.match(r.err, /no exit status tool/);
});

// ---- the real thing -----------------------------------------------------------------------------------------

test('under Wine: statuses, arguments and a program given by its Linux path', async () => {
  const wrap = (...args) => ['--exit-status', opts['exit-status'], opts.prefix, ...args];
  for (const status of [0, 1, 42, 255]) {
    const r = await run(wrap('cmd', '/c', 'exit', String(status)));
    assert.equal(r.code, status, `cmd /c exit ${status}: ${r.err}`);
  }
  const big = await run(wrap('cmd', '/c', 'exit', '512'));
  assert.equal(big.code, 255, 'a status of 512 must not read as success');

  // record_args writes its arguments next to itself; a copy of its own keeps this apart from the tests
  // that use it.
  const dir = join(work, 'with space');
  mkdirSync(dir, { recursive: true });
  const recorder = join(dir, 'record_args.exe');
  copyFileSync(opts['record-args'], recorder);
  const args = ['plain', 'two words', 'quote"inside', 'trailing\\', ''];
  const r = await run(wrap(recorder, ...args));
  assert.equal(r.code, 0, r.err);
  const recorded = readFileSync(recorder + '.args', 'utf8').split('\0');
  assert.deepEqual(recorded.slice(0, args.length), args);
});
