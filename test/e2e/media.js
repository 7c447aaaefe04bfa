'use strict';
// Pictures and recordings read back outside the browser, with Debian's ffmpeg: a file's streams as
// ffprobe reports them, its frames as raw RGB, and the frame code (peers/common/frame_code.h) that the
// simulated computer paints into each of its frames.
const { spawnSync } = require('node:child_process');

const CELLS = 34;
const DATA_BITS = 24;
const MASK = (1 << DATA_BITS) - 1;

function run(program, args) {
  const r = spawnSync(program, args, { maxBuffer: 1 << 30 });
  if (r.error) throw new Error(`${program}: ${r.error.message} (scripts/setup.sh installs ffmpeg)`);
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${r.stderr.toString().trim()}`);
  return r.stdout;
}

// The first video stream of a file, with its frames counted by decoding them, and the times of its
// first and last frames.
function probe(file) {
  const info = JSON.parse(run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames',
    '-show_entries', 'stream=codec_name,width,height,nb_read_frames:format=format_name,duration', '-of', 'json', file]).toString());
  const times = run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=best_effort_timestamp_time',
    '-of', 'csv=p=0', file]).toString().split('\n').map(Number).filter((t) => Number.isFinite(t) && t >= 0);
  const stream = info.streams[0];
  return {
    codec: stream.codec_name, width: stream.width, height: stream.height, frames: Number(stream.nb_read_frames),
    format: info.format.format_name, duration: times.length ? Math.max(...times) - Math.min(...times) : 0,
  };
}

// Every frame of a picture or recording as RGB, at its own width; `rows`: only that many rows from the
// top (where a frame code lies), for recordings too long to hold whole.
function rgbFrames(file, width, height, rows = height) {
  const crop = rows < height ? ['-vf', `crop=${width}:${rows}:0:0`] : [];
  const raw = run('ffmpeg', ['-v', 'error', '-i', file, ...crop, '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  const size = width * rows * 3;
  const frames = [];
  for (let at = 0; at + size <= raw.length; at += size) frames.push(raw.subarray(at, at + size));
  return frames;
}

const cellSize = (width) => (Math.floor(width / 120) < 8 ? 8 : Math.floor(width / 120));
const check = (n) => Number((BigInt((n & MASK) >>> 0) * 2654435761n) & 0xffffffffn) >>> 24;

// The frame code of the top row of a picture of `width` × `height` pixels that shows the remote screen
// of `pictureWidth` pixels (scaled), or -1 when it reads no valid code.
function frameCode(rgb, width, pictureWidth) {
  const cell = cellSize(pictureWidth) * width / pictureWidth;
  const y = Math.floor(cell / 2);
  const bits = [];
  for (let i = 0; i < CELLS; i++) {
    const x = Math.floor(i * cell + cell / 2);
    const o = (y * width + x) * 3;
    bits.push((rgb[o] + rgb[o + 1] + rgb[o + 2]) / 3 > 128);
  }
  if (!bits[0] || bits[1]) return -1;
  let n = 0;
  let c = 0;
  for (let i = 0; i < DATA_BITS; i++) n = n * 2 + (bits[2 + i] ? 1 : 0);
  for (let i = 0; i < 8; i++) c = c * 2 + (bits[2 + DATA_BITS + i] ? 1 : 0);
  return c === check(n) ? n : -1;
}

module.exports = { probe, rgbFrames, frameCode };
