// Makes the picture on the left of the installer's finish page (and the uninstaller's): 164 × 314 pixels,
// a pale violet panel with the program icon near its top, as a 24-bit BMP (the format the installer's
// pages take).
//   node wizard_bitmap.mjs ICON.png OUT.bmp
// The icon is one of our own PNGs (scripts/png.mjs: 8-bit RGBA); other kinds are refused with a message.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { inflateSync } from 'node:zlib';

const WIDTH = 164;
const HEIGHT = 314;
const TOP = [0xf4, 0xf1, 0xff];
const BOTTOM = [0xff, 0xff, 0xff];

function fail(message) {
  process.stderr.write(`wizard_bitmap: ${message}\n`);
  process.exit(1);
}

// 8-bit RGBA, not interlaced; every row filter of the format is undone.
function readRgbaPng(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 8 || !bytes.subarray(0, 8).equals(signature)) throw new Error('not a PNG file');
  let pos = 8;
  let width = 0;
  let height = 0;
  const data = [];
  while (pos + 8 <= bytes.length) {
    const length = bytes.readUInt32BE(pos);
    const type = bytes.toString('latin1', pos + 4, pos + 8);
    if (pos + 12 + length > bytes.length) throw new Error(`chunk ${type} runs past the end of the file`);
    const body = bytes.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || colour !== 6 || interlace !== 0) throw new Error('only 8-bit RGBA without interlacing');
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    pos += 12 + length;
  }
  if (!width || !height) throw new Error('no image header');
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  if (raw.length < (stride + 1) * height) throw new Error('the image data is shorter than the picture');
  const rgba = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? rgba[y * stride + i - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? rgba[(y - 1) * stride + i - 4] : 0;
      let v;
      switch (filter) {
        case 0: v = line[i]; break;
        case 1: v = line[i] + a; break;
        case 2: v = line[i] + b; break;
        case 3: v = line[i] + ((a + b) >> 1); break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          v = line[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
          break;
        }
        default: throw new Error(`unknown row filter ${filter}`);
      }
      rgba[y * stride + i] = v & 0xff;
    }
  }
  return { width, height, rgba };
}

function writeBmp(width, height, rgbAt) {
  const rowBytes = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + rowBytes * height;
  const out = Buffer.alloc(size);
  out.write('BM', 0, 'latin1');
  out.writeUInt32LE(size, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);  // positive: rows bottom to top
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(rowBytes * height, 34);
  out.writeInt32LE(2835, 38);  // 72 dpi
  out.writeInt32LE(2835, 42);
  for (let y = 0; y < height; y++) {
    const row = 54 + (height - 1 - y) * rowBytes;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = rgbAt(x, y);
      out[row + x * 3] = b;
      out[row + x * 3 + 1] = g;
      out[row + x * 3 + 2] = r;
    }
  }
  return out;
}

const [iconPath, outPath] = process.argv.slice(2);
if (!iconPath || !outPath) fail('usage: node wizard_bitmap.mjs ICON.png OUT.bmp');
let icon;
try {
  icon = readRgbaPng(readFileSync(iconPath));
} catch (e) {
  fail(`${iconPath}: ${e.message}`);
}
if (icon.width > WIDTH || icon.height > HEIGHT) fail(`${iconPath}: larger than ${WIDTH} × ${HEIGHT}`);
const left = Math.floor((WIDTH - icon.width) / 2);
const top = 48;
const bmp = writeBmp(WIDTH, HEIGHT, (x, y) => {
  const t = y / (HEIGHT - 1);
  const back = TOP.map((c, i) => Math.round(c + (BOTTOM[i] - c) * t));
  const ix = x - left;
  const iy = y - top;
  if (ix < 0 || iy < 0 || ix >= icon.width || iy >= icon.height) return back;
  const p = (iy * icon.width + ix) * 4;
  const alpha = icon.rgba[p + 3] / 255;
  return back.map((c, i) => Math.round(icon.rgba[p + i] * alpha + c * (1 - alpha)));
});
mkdirSync(dirname(outPath), { recursive: true });
writeFileSync(outPath, bmp);
