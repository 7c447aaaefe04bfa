// The app icon: a violet-to-pink rounded tile with a white monitor and a pointer on its screen, drawn
// from its shapes at any size. web/icon.png (scripts/make-icon.mjs) and the Windows program icon
// (host/platform/windows/make_icon.mjs) are both drawn with it.

const DESIGN = 128;  // the grid the shapes below are laid out on
const SUB = 4;

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const VIOLET = hex('#7a5cff');
const PINK = hex('#ff4fa3');
const WHITE = [255, 255, 255];
const MINT = hex('#3de8a3');

// ---- shapes: each answers whether a point (in icon pixels) lies inside --------------------------------

function roundRect(x0, y0, x1, y1, r) {
  return (x, y) => {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const cx = Math.min(Math.max(x, x0 + r), x1 - r);
    const cy = Math.min(Math.max(y, y0 + r), y1 - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  };
}

function circle(cx, cy, r) {
  return (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function polygon(points) {
  return (x, y) => {
    let inside = false;
    for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
      const [xi, yi] = points[i];
      const [xj, yj] = points[j];
      if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
  };
}

const minus = (a, b) => (x, y) => a(x, y) && !b(x, y);
const union = (...shapes) => (x, y) => shapes.some((s) => s(x, y));

// ---- layers, bottom to top: [shape, colour function, opacity] ------------------------------------------

const tile = roundRect(4, 4, 124, 124, 28);
const gradient = (x, y) => {
  const t = Math.min(Math.max((x + y - 8) / 232, 0), 1);
  return VIOLET.map((v, i) => v + (PINK[i] - v) * t);
};
const highlight = (x, y) => tile(x, y) && y < 64 && (x - 40) ** 2 / 9000 + (y + 10) ** 2 / 3600 <= 1;

const screenOuter = roundRect(24, 30, 104, 86, 10);
const screenInner = roundRect(31, 37, 97, 79, 5);
const frame = minus(screenOuter, screenInner);
const stand = union(roundRect(58, 86, 70, 96, 2), roundRect(44, 94, 84, 101, 3.5));
const pointer = polygon([[52, 45], [52, 73], [59, 66], [64, 77], [69, 75], [64, 64], [74, 64]]);
const dot = circle(86, 48, 5.5);

const layers = [
  [tile, gradient, 1],
  [highlight, () => WHITE, 0.12],
  [screenInner, () => WHITE, 0.16],
  [frame, () => WHITE, 1],
  [stand, () => WHITE, 1],
  [pointer, () => WHITE, 1],
  [dot, () => MINT, 1],
];

// ---- raster -------------------------------------------------------------------------------------------

// The icon at `size` × `size` pixels as RGBA rows, top to bottom. The shapes are laid out on a 128-pixel
// grid and sampled SUB × SUB times per pixel at every size, so small icons stay sharp.
export function drawIcon(size) {
  const unit = DESIGN / size;
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < SUB; sy++) {
        for (let sx = 0; sx < SUB; sx++) {
          const x = (px + (sx + 0.5) / SUB) * unit;
          const y = (py + (sy + 0.5) / SUB) * unit;
          // "over" compositing of the layers at this sample, in premultiplied form
          let cr = 0, cg = 0, cb = 0, ca = 0;
          for (const [shape, colour, opacity] of layers) {
            if (!shape(x, y)) continue;
            const [lr, lg, lb] = colour(x, y);
            cr = lr * opacity + cr * (1 - opacity);
            cg = lg * opacity + cg * (1 - opacity);
            cb = lb * opacity + cb * (1 - opacity);
            ca = opacity + ca * (1 - opacity);
          }
          r += cr; g += cg; b += cb; a += ca;
        }
      }
      const n = SUB * SUB;
      const o = (py * size + px) * 4;
      const alpha = a / n;
      rgba[o] = alpha ? Math.round(r / n / alpha) : 0;
      rgba[o + 1] = alpha ? Math.round(g / n / alpha) : 0;
      rgba[o + 2] = alpha ? Math.round(b / n / alpha) : 0;
      rgba[o + 3] = Math.round(alpha * 255);
    }
  }
  return rgba;
}
