// The hardening of what technicians install, read from the programs themselves (cmake/hardening.cmake
// asks the compiler and linker for it):
// - the Debian package's tessary-tech: hardening-check (devscripts) for a position-independent
//   executable, the stack protector, fortified buffer functions, read-only relocations and immediate
//   binding; and its stack program header without the execute flag;
// - the release Tessary.exe: the PE header's DYNAMIC_BASE, NX_COMPAT and HIGH_ENTROPY_VA, with the
//   relocations that address randomisation needs, and the stack protector's checks in its code.
//   node hardening.mjs [--deb tessary-tech_V_amd64.deb] [--exe Tessary.exe]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
assert.ok(opts.deb || opts.exe, 'give --deb, --exe or both');

// ---- the Debian package's program -----------------------------------------------------------------------

function checkDeb(deb) {
  assert.ok(existsSync(deb), `${deb} is missing (make deb)`);
  const dir = mkdtempSync(join(tmpdir(), 'tessary-hardening-'));
  try {
    execFileSync('dpkg-deb', ['-x', deb, dir]);
    const program = join(dir, 'usr/bin/tessary-tech');
    assert.ok(existsSync(program), 'the package holds no usr/bin/tessary-tech');
    // Control-flow protection is left out: Debian 12 builds neither its programs nor its C runtime's
    // start files with it, and the mark needs every object of the program to carry it.
    let report;
    try {
      report = execFileSync('hardening-check', ['--nocfprotection', program], { encoding: 'utf8' });
    } catch (e) {
      if (e.code === 'ENOENT') throw new Error('hardening-check is missing: install devscripts (scripts/setup.sh)');
      throw new Error(`hardening-check found the program unprotected:\n${e.stdout}${e.stderr}`);
    }
    console.log(report.replaceAll(dir, '').trimEnd());
    const stack = execFileSync('readelf', ['-lW', program], { encoding: 'utf8' })
      .split('\n').find((line) => line.trim().startsWith('GNU_STACK'));
    assert.ok(stack, 'the program has no GNU_STACK header, so its stack may run code');
    const flags = stack.trim().split(/\s+/).slice(6, -1).join('');
    assert.ok(!flags.includes('E'), `the program's stack may run code (GNU_STACK ${flags})`);
    console.log(` Non-executable stack: yes (GNU_STACK ${flags})`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- Tessary.exe -----------------------------------------------------------------------------------------

// The parts of a PE32+ image that the checks read: the header's flags, the base relocations' data
// directory, and the sections with their place in the file and in memory.
function readPe(bytes) {
  assert.equal(bytes.toString('latin1', 0, 2), 'MZ', 'not a Windows program');
  const pe = bytes.readUInt32LE(0x3c);
  assert.equal(bytes.toString('latin1', pe, pe + 4), 'PE\0\0', 'no PE signature');
  const coff = pe + 4;
  const sectionCount = bytes.readUInt16LE(coff + 2);
  const optionalSize = bytes.readUInt16LE(coff + 16);
  const characteristics = bytes.readUInt16LE(coff + 18);
  const opt = coff + 20;
  assert.equal(bytes.readUInt16LE(opt), 0x20b, 'not a 64-bit (PE32+) program');
  const dllCharacteristics = bytes.readUInt16LE(opt + 70);
  const dataDirectories = opt + 112;
  const relocations = { rva: bytes.readUInt32LE(dataDirectories + 5 * 8), size: bytes.readUInt32LE(dataDirectories + 5 * 8 + 4) };
  const sections = [];
  for (let i = 0, s = opt + optionalSize; i < sectionCount; i++, s += 40) {
    sections.push({
      name: bytes.toString('latin1', s, s + 8).replace(/\0+$/, ''),
      rva: bytes.readUInt32LE(s + 12),
      rawSize: bytes.readUInt32LE(s + 16),
      rawOffset: bytes.readUInt32LE(s + 20),
      executable: (bytes.readUInt32LE(s + 36) & 0x20000000) !== 0,
    });
  }
  return { characteristics, dllCharacteristics, relocations, sections };
}

// How many places in the code call the stack protector's failure routine. The program carries no symbols,
// so the routine is found by what it does: it loads the address of its message ("*** stack smashing
// detected ***") with a lea relative to the instruction pointer, a few bytes after its entry. Every
// function that the protector guards ends in a direct call to that entry when its canary was overwritten.
function stackProtectorCalls(bytes, sections) {
  const message = bytes.indexOf('*** stack smashing detected ***');
  if (message < 0) return 0;
  const holder = sections.find((s) => message >= s.rawOffset && message < s.rawOffset + s.rawSize);
  assert.ok(holder, 'the protector message lies outside every section');
  const messageRva = holder.rva + (message - holder.rawOffset);
  const code = sections.filter((s) => s.executable);
  const at = (s, i) => s.rva + (i - s.rawOffset);
  let lea = -1;
  for (const s of code) {
    for (let i = s.rawOffset; i + 7 <= s.rawOffset + s.rawSize && lea < 0; i++) {
      // REX.W (any register), 8D, a ModRM of [rip + disp32].
      if ((bytes[i] & 0xfb) === 0x48 && bytes[i + 1] === 0x8d && (bytes[i + 2] & 0xc7) === 0x05 &&
          at(s, i) + 7 + bytes.readInt32LE(i + 3) === messageRva) lea = at(s, i);
    }
  }
  if (lea < 0) return 0;
  const calls = new Map();
  for (const s of code) {
    for (let i = s.rawOffset; i + 5 <= s.rawOffset + s.rawSize; i++) {
      if (bytes[i] !== 0xe8) continue;
      const target = at(s, i) + 5 + bytes.readInt32LE(i + 1);
      if (target <= lea && lea - target < 32) calls.set(target, (calls.get(target) || 0) + 1);
    }
  }
  return Math.max(0, ...calls.values());
}

function checkExe(exe) {
  assert.ok(existsSync(exe), `${exe} is missing (the release build of the Windows package test, or make release)`);
  const bytes = readFileSync(exe);
  const { characteristics, dllCharacteristics, relocations, sections } = readPe(bytes);
  const flags = { HIGH_ENTROPY_VA: 0x20, DYNAMIC_BASE: 0x40, NX_COMPAT: 0x100 };
  for (const [name, bit] of Object.entries(flags)) {
    assert.ok(dllCharacteristics & bit, `${exe} lacks ${name} (DllCharacteristics 0x${dllCharacteristics.toString(16)})`);
    console.log(` ${name}: yes`);
  }
  // Without relocations Windows cannot move the image, whatever DYNAMIC_BASE says.
  assert.ok(!(characteristics & 0x1) && relocations.size > 0, `${exe} has no base relocations, so it always loads at one address`);
  console.log(` base relocations: yes (${relocations.size} bytes)`);
  // A few dozen guarded functions would already show; the host has thousands.
  const calls = stackProtectorCalls(bytes, sections);
  assert.ok(calls >= 50, `${exe} is not built with the stack protector (${calls} guarded functions found)`);
  console.log(` stack protector: yes (${calls} guarded functions)`);
}

if (opts.deb) {
  console.log(`-- ${opts.deb}`);
  checkDeb(opts.deb);
}
if (opts.exe) {
  console.log(`-- ${opts.exe}`);
  checkExe(opts.exe);
}
console.log('hardening: all checks passed');
