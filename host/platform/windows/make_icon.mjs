// Makes the Windows program icon:
//   node make_icon.mjs OUTPUT.ico   an .ico with the sizes Windows asks for (16 to 256 pixels), each drawn
//                                   at its own size from the app icon's shapes (scripts/icon.mjs) and
//                                   stored as a PNG image
// Only Node's own modules: the build machine already runs node for the page assets.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

import { drawIcon } from '../../../scripts/icon.mjs';
import { writePng } from '../../../scripts/png.mjs';

const SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256];

function writeIco(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);  // icon
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header[at] = size >= 256 ? 0 : size;  // 0 stands for 256
    header[at + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, at + 4);  // planes
    header.writeUInt16LE(32, at + 6);  // bits per pixel
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((im) => im.png)]);
}

const args = process.argv.slice(2);
if (args.length !== 1 || args[0].startsWith('--')) {
  process.stderr.write('make_icon: usage: node make_icon.mjs OUTPUT.ico\n');
  process.exit(1);
}
const images = SIZES.map((size) => ({ size, png: writePng(size, size, drawIcon(size)) }));
mkdirSync(dirname(args[0]), { recursive: true });
writeFileSync(args[0], writeIco(images));
