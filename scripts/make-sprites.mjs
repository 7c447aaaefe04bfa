// Draws the assistant's tab icons, web/session/menu/{Chat,Search,Ideas,Goals}.png: one horizontal strip
// per tab of square 96 x 96 frames, white line art on a transparent ground, played at 60 frames a second
// when the technician points at the tab. The first frame is the rest pose and the last one is the same
// pose again, so the icon never jumps when the strip ends and the button goes back to its first frame.
//
//   Chat    65 frames  a speech bubble: typing dots pop in, hop one after another, fade away
//   Search  51 frames  a magnifying glass tilts left, swings right, settles
//   Ideas   65 frames  a light bulb: the filament lights, rays grow out, everything fades back
//   Goals   65 frames  a check box: the tick is rubbed out, drawn again, the box wobbles
//
// Every shape is a signed distance field in frame pixels, and each pixel's coverage comes from its
// distance to the edge (a ramp one pixel wide), which gives smooth edges at any angle without
// supersampling. Motion uses easing curves, never linear steps.
//
// Usage: node scripts/make-sprites.mjs [OUT_DIR]      (default web/session/menu)
// The drawing is deterministic: running it again writes the same bytes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { writePng } from './png.mjs';

export const FRAME = 96;

// ---- geometry: signed distances (negative inside) ------------------------------------------------------

const hypot = Math.hypot;
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

function segment(ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const len2 = dx * dx + dy * dy;
  return (x, y) => {
    const h = len2 ? clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0, 1) : 0;
    return hypot(x - ax - dx * h, y - ay - dy * h);
  };
}

function circle(cx, cy, r) {
  return (x, y) => hypot(x - cx, y - cy) - r;
}

function roundRect(cx, cy, hx, hy, r) {
  return (x, y) => {
    const qx = Math.abs(x - cx) - hx + r;
    const qy = Math.abs(y - cy) - hy + r;
    return hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
  };
}

// A closed polygon (any winding).
function polygon(points) {
  return (x, y) => {
    let d = Infinity;
    let inside = false;
    for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
      const [xi, yi] = points[i];
      const [xj, yj] = points[j];
      d = Math.min(d, segment(xj, yj, xi, yi)(x, y));
      if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
    }
    return inside ? -d : d;
  };
}

// An arc of a circle from angle a0 to a1 (radians, y pointing down, a0 < a1): distance to the curve.
function arc(cx, cy, r, a0, a1) {
  const ends = [segment(cx + r * Math.cos(a0), cy + r * Math.sin(a0), cx + r * Math.cos(a0), cy + r * Math.sin(a0)),
    segment(cx + r * Math.cos(a1), cy + r * Math.sin(a1), cx + r * Math.cos(a1), cy + r * Math.sin(a1))];
  return (x, y) => {
    let a = Math.atan2(y - cy, x - cx);
    while (a < a0) a += 2 * Math.PI;
    if (a <= a1) return Math.abs(hypot(x - cx, y - cy) - r);
    return Math.min(ends[0](x, y), ends[1](x, y));
  };
}

// The first `fraction` of a polyline's length.
function polyline(points, fraction = 1) {
  const lengths = [];
  let total = 0;
  for (let i = 1; i < points.length; i++) {
    const l = hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
    lengths.push(l);
    total += l;
  }
  let left = total * clamp(fraction, 0, 1);
  const parts = [];
  for (let i = 1; i < points.length && left > 1e-6; i++) {
    const [ax, ay] = points[i - 1];
    const [bx, by] = points[i];
    const k = Math.min(1, left / lengths[i - 1]);
    parts.push(segment(ax, ay, ax + (bx - ax) * k, ay + (by - ay) * k));
    left -= lengths[i - 1];
  }
  if (!parts.length) return null;
  return (x, y) => Math.min(...parts.map((p) => p(x, y)));
}

// Polynomial smooth minimum: unions with a rounded seam of about k pixels.
function smoothUnion(a, b, k) {
  return (x, y) => {
    const da = a(x, y), db = b(x, y);
    const h = clamp(0.5 + (0.5 * (db - da)) / k, 0, 1);
    return db + (da - db) * h - k * h * (1 - h);
  };
}

// A shape turned by `angle` (radians) and scaled by `scale` about (cx, cy), then moved by (dx, dy).
function place(sdf, { cx = FRAME / 2, cy = FRAME / 2, angle = 0, scale = 1, dx = 0, dy = 0 }) {
  const cos = Math.cos(-angle), sin = Math.sin(-angle);
  return (x, y) => {
    const px = x - cx - dx, py = y - cy - dy;
    const lx = (px * cos - py * sin) / scale + cx;
    const ly = (px * sin + py * cos) / scale + cy;
    return sdf(lx, ly) * scale;
  };
}

// ---- paint: layers of coverage ---------------------------------------------------------------------------

// A line along a distance-to-curve field, `width` pixels wide.
const stroke = (dist, width, opacity = 1) => ({ field: (x, y) => dist(x, y) - width / 2, opacity });
// The inside of a signed field.
const fill = (sdf, opacity = 1) => ({ field: sdf, opacity });
// The outline of a signed field's edge.
const outline = (sdf, width, opacity = 1) => stroke((x, y) => Math.abs(sdf(x, y)), width, opacity);

// Coverage of one pixel (centre x, y) by the layers, composited "over" one another, all in white.
function alphaAt(layers, x, y) {
  let transparent = 1;
  for (const layer of layers) {
    if (!layer || layer.opacity <= 0) continue;
    const coverage = clamp(0.5 - layer.field(x, y), 0, 1);
    const opacity = typeof layer.shade === 'function' ? layer.shade(x, y) : layer.opacity;
    transparent *= 1 - coverage * opacity;
  }
  return 1 - transparent;
}

// ---- motion -----------------------------------------------------------------------------------------------

// Progress of t through [a, b], 0 before, 1 after.
const span = (t, a, b) => clamp((t - a) / (b - a), 0, 1);
const easeInOut = (u) => (u < 0.5 ? 4 * u * u * u : 1 - (-2 * u + 2) ** 3 / 2);
const easeOut = (u) => 1 - (1 - u) ** 3;
const easeIn = (u) => u * u * u;
// Overshoots a little before it settles at 1.
const easeOutBack = (u) => {
  const c = 1.70158;
  return 1 + (c + 1) * (u - 1) ** 3 + c * (u - 1) ** 2;
};
// Up and back down again over u in [0, 1], smooth at both ends.
const bump = (u) => Math.sin(Math.PI * easeInOut(u));
const deg = (d) => (d * Math.PI) / 180;

// ---- the four icons: pose(t) for t from 0 (rest) to 1 (rest again) -----------------------------------------

const WHITE_LINE = 6;

function chat(t) {
  const pop = 1 + 0.06 * bump(span(t, 0, 0.24)) - 0.03 * bump(span(t, 0.8, 1));
  const body = roundRect(48, 42, 32, 23, 16);
  const tail = polygon([[28, 58], [25, 78], [46, 63]]);
  const bubble = place(smoothUnion(body, tail, 5), { cy: 50, scale: pop });
  const layers = [outline(bubble, WHITE_LINE)];
  const fade = easeInOut(span(t, 0.74, 0.94));
  for (let k = 0; k < 3; k++) {
    const start = 0.08 + 0.07 * k;
    const grow = span(t, start, start + 0.18);
    if (grow <= 0 || fade >= 1) continue;
    const hop = 5 * bump(span(t, 0.34 + 0.09 * k, 0.52 + 0.09 * k));
    const r = 4.6 * Math.max(0, easeOutBack(grow)) * (1 - 0.4 * fade);
    const dot = place(circle(34 + 14 * k, 42 - hop, r), { cy: 50, scale: pop });
    layers.push(fill(dot, easeOut(grow) * (1 - fade)));
  }
  return layers;
}

function search(t) {
  const angle = t < 0.32 ? deg(-14) * easeInOut(span(t, 0, 0.32))
    : t < 0.66 ? deg(-14 + 23 * easeInOut(span(t, 0.32, 0.66)))
      : deg(9 * (1 - easeInOut(span(t, 0.66, 1))));
  const scale = 1 + 0.05 * bump(t);
  const at = { cx: 48, cy: 48, angle, scale };
  const lens = place(circle(41, 41, 20), at);
  const handle = place(segment(56, 56, 75, 75), at);
  const glint = place(arc(41, 41, 11.5, deg(195), deg(255)), at);
  return [
    outline(lens, WHITE_LINE),
    stroke(handle, 9),
    stroke(glint, 4, 0.55 + 0.45 * bump(span(t, 0.1, 0.9))),
  ];
}

function ideas(t) {
  const light = easeOut(span(t, 0.04, 0.3)) * (1 - easeInOut(span(t, 0.62, 0.96)));
  const swell = 1 + 0.035 * light;
  const at = { cx: 48, cy: 46, scale: swell };
  const bulb = place(smoothUnion(circle(48, 40, 18), roundRect(48, 60, 10, 7, 3), 8), at);
  const layers = [outline(bulb, WHITE_LINE)];
  // The glow fills the glass, brightest round the filament.
  const glow = fill((x, y) => bulb(x, y) + WHITE_LINE / 2, 1);
  glow.shade = (x, y) => 0.34 * light * clamp(1 - hypot(x - 48, y - 48) / 24, 0, 1) ** 0.7;
  if (light > 0) layers.push(glow);
  // Two posts up from the neck and the coil between them.
  const posts = [segment(44, 66, 44, 50), segment(52, 66, 52, 50), arc(48, 50, 4, deg(180), deg(360))];
  const filament = (x, y) => Math.min(...posts.map((p) => p(x, y)));
  layers.push(stroke(place(filament, at), 3.2 + 1.3 * light, 0.85 + 0.15 * light));
  layers.push(stroke(segment(39, 75, 57, 75), WHITE_LINE), stroke(segment(43, 83, 53, 83), WHITE_LINE));
  // Rays grow out one after another, then draw back in.
  const back = easeIn(span(t, 0.6, 0.9));
  [-72, -36, 0, 36, 72].forEach((a, k) => {
    const out = Math.max(0, easeOutBack(span(t, 0.12 + 0.035 * k, 0.4 + 0.035 * k))) * (1 - back);
    if (out <= 0.01) return;
    const dx = Math.sin(deg(a)), dy = -Math.cos(deg(a));
    const r0 = 26, r1 = 26 + 7.5 * out;
    layers.push(stroke(segment(48 + r0 * dx, 40 + r0 * dy, 48 + r1 * dx, 40 + r1 * dy), 5, Math.min(1, out)));
  });
  return layers;
}

function goals(t) {
  // The tick is rubbed out from its end, then drawn again from its start.
  const drawn = t < 0.33 ? 1 - easeInOut(span(t, 0.03, 0.3)) : easeOut(span(t, 0.36, 0.64));
  const squash = 1 - 0.06 * bump(span(t, 0.02, 0.36)) + 0.05 * bump(span(t, 0.56, 0.8));
  const u = span(t, 0.58, 1);
  const wobble = deg(7) * Math.sin(2 * Math.PI * 1.5 * u) * (1 - u) ** 2;
  const at = { cx: 48, cy: 48, angle: wobble, scale: squash };
  const layers = [outline(place(roundRect(48, 48, 27, 27, 12), at), WHITE_LINE + 0.5)];
  const tick = polyline([[34, 49], [44, 59], [63, 37]], drawn);
  if (tick) layers.push(stroke(place(tick, at), 7));
  return layers;
}

export const SPRITES = Object.freeze({
  Chat: { frames: 65, pose: chat },
  Search: { frames: 51, pose: search },
  Ideas: { frames: 65, pose: ideas },
  Goals: { frames: 65, pose: goals },
});

// ---- raster ---------------------------------------------------------------------------------------------

// The strip of one icon as RGBA bytes (frames × 96 wide, 96 high).
export function drawStrip(name) {
  const { frames, pose } = SPRITES[name];
  const width = FRAME * frames;
  const rgba = Buffer.alloc(width * FRAME * 4);
  for (let f = 0; f < frames; f++) {
    // The last frame is the rest pose itself, not a pose that rounds to it.
    const layers = pose(f === frames - 1 ? 0 : f / (frames - 1));
    for (let y = 0; y < FRAME; y++) {
      for (let x = 0; x < FRAME; x++) {
        const alpha = alphaAt(layers, x + 0.5, y + 0.5);
        const o = (y * width + f * FRAME + x) * 4;
        rgba[o] = rgba[o + 1] = rgba[o + 2] = 255;
        rgba[o + 3] = Math.round(alpha * 255);
        // Nothing may be cut off by the frame's edge: its outermost ring stays empty.
        if ((x === 0 || y === 0 || x === FRAME - 1 || y === FRAME - 1) && rgba[o + 3] !== 0) {
          throw new Error(`${name}: frame ${f} touches its edge at ${x},${y}`);
        }
      }
    }
  }
  return { width, height: FRAME, rgba };
}

function main() {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const outDir = resolve(process.argv[2] || join(root, 'web', 'session', 'menu'));
  mkdirSync(outDir, { recursive: true });
  for (const name of Object.keys(SPRITES)) {
    const { width, height, rgba } = drawStrip(name);
    const png = writePng(width, height, rgba);
    const file = join(outDir, name + '.png');
    writeFileSync(file, png);
    console.log(`wrote ${file} (${width} x ${height}, ${png.length} bytes)`);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
