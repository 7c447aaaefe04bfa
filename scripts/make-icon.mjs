// Writes the app icon, web/icon.png (128 x 128 RGBA), drawn by scripts/icon.mjs; the PNG is written with
// Node's zlib alone, so the icon needs no drawing tools.
// Usage: node scripts/make-icon.mjs [OUT.png]
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { drawIcon } from './icon.mjs';
import { writePng } from './png.mjs';

const SIZE = 128;
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] || join(root, 'web', 'icon.png'));

const png = writePng(SIZE, SIZE, drawIcon(SIZE));
writeFileSync(out, png);
console.log(`wrote ${out} (${png.length} bytes)`);
