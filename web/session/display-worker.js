/*
 * The remote screen's decoder, a dedicated worker of the session window (display.js starts it): each
 * JPEG frame it is given comes back as a decoded picture, so that no decode ever holds the page's
 * thread, which belongs to the technician's input.
 *
 *   in:  { seq, buffer, offset, length, width, height, shownWidth, shownHeight }
 *        the frame's bytes (the buffer handed over, not copied), the remote screen's size, and the
 *        size in device pixels it is shown at (0 × 0: its own size)
 *   out: { seq, bitmap, width, height, buffer }
 *                                 the decoded picture, handed over: at least the size shown, at most
 *                                 the remote screen's; width and height are the remote screen's size
 *                                 when the picture was decoded at a fraction of it; the frame's
 *                                 buffer handed back, so that the page keeps the bytes of the frame
 *                                 on screen (a screenshot decodes them again at full size)
 *        { seq, failed: true }    the bytes are not a picture the browser can decode
 *
 * A screen shown at half its size or less (a 4K desktop in a laptop's window) is decoded at a half, a
 * quarter or an eighth of it: JPEG decodes at those fractions for a fraction of the time (the other
 * eighths take as long as the whole), and a smaller picture costs less to hand over, draw and
 * composite. Measured at 3840×2160 shown 1205 px wide: 23 ms for the half against 55 ms for the whole,
 * and 48 ms for five eighths. Only ImageDecoder decodes at a fraction; for a desired size it takes the
 * largest eighth that does not exceed it, so the desired size is the fraction's own size, and a
 * picture that does not come out so is decoded whole from then on. At full size createImageBitmap
 * stays: ImageDecoder then gives a YUV picture whose conversion costs more than the decode.
 *
 * Frames are decoded side by side as they come (the page never gives more than it can hold), and may
 * come back out of order; the page sorts them by seq.
 */
'use strict';

const TYPE = 'image/jpeg';
// The fractions, in eighths, that decode faster than the whole picture, largest first.
const FAST_EIGHTHS = [4, 2, 1];
// Screen sizes and fractions whose decode did not give the fraction's size: decoded whole instead.
const refused = new Set();
const MAX_REFUSED = 16;

self.onmessage = (ev) => {
  const m = ev.data;
  if (!m || !Number.isInteger(m.seq)) return;
  decode(m).then(
    ({ bitmap, width, height }) => self.postMessage({ seq: m.seq, bitmap, width, height, buffer: m.buffer }, [bitmap, m.buffer]),
    () => self.postMessage({ seq: m.seq, failed: true }));
};

const RESIZE = false;
async function decode(m) {
  const bytes = new Uint8Array(m.buffer, m.offset, m.length);
  const full = { width: m.width | 0, height: m.height | 0 };
  const shown = { width: m.shownWidth | 0, height: m.shownHeight | 0 };
  const eighths = fraction(full, shown);
  if (eighths) {
    const scaled = await decodeScaled(bytes, full, eighths, shown).catch(() => null);
    if (scaled) return { bitmap: scaled, width: full.width, height: full.height };
  }
  if (RESIZE && shown.width > 0 && shown.height > 0) {
    const bitmap = await self.createImageBitmap(new Blob([bytes], { type: TYPE }), { resizeWidth: shown.width, resizeHeight: shown.height, resizeQuality: 'low' });
    return { bitmap, width: full.width, height: full.height };
  }
  const bitmap = await self.createImageBitmap(new Blob([bytes], { type: TYPE }));
  return { bitmap, width: bitmap.width, height: bitmap.height };
}

const scaledSize = (full, eighths) => ({ width: Math.ceil(full.width * eighths / 8), height: Math.ceil(full.height * eighths / 8) });

// The smallest fast fraction at least as large as the size shown; 0 for the whole picture.
function fraction(full, shown) {
  if (!(full.width > 0 && full.height > 0 && shown.width > 0 && shown.height > 0)) return 0;
  if (typeof self.ImageDecoder !== 'function') return 0;
  let best = 0;
  for (const e of FAST_EIGHTHS) {
    const size = scaledSize(full, e);
    if (size.width >= shown.width && size.height >= shown.height && !refused.has(`${full.width}x${full.height}/${e}`)) best = e;
  }
  return best;
}

async function decodeScaled(bytes, full, eighths, shown) {
  const want = scaledSize(full, eighths);
  const decoder = new self.ImageDecoder({ type: TYPE, data: bytes, desiredWidth: want.width, desiredHeight: want.height });
  let frame;
  try {
    frame = (await decoder.decode()).image;
  } finally {
    decoder.close();
  }
  try {
    if (frame.displayWidth !== want.width || frame.displayHeight !== want.height) {
      if (refused.size >= MAX_REFUSED) refused.clear();
      refused.add(`${full.width}x${full.height}/${eighths}`);
      return null;
    }
    return await (RESIZE ? self.createImageBitmap(frame, { resizeWidth: shown.width, resizeHeight: shown.height, resizeQuality: 'low' }) : self.createImageBitmap(frame));
  } finally {
    frame.close();
  }
}
