// The session window's presenters of the remote screen, for the browser benchmarks that compare them
// side by side in one run (bench/session_bench.mjs, bench/input_bench.mjs): the window as built, and
// the former presenter (an <img id="screen"> decoding each frame on the page's thread; its script is
// bench/session_bench_image.js). Each is a session page with the benchmark's probe loaded before the
// window script, and the display script served in place of /session/display.js.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// `web`: the build's web folder; `probe`: the path the probe is served at.
export function presenters(web, probe) {
  const display = fs.readFileSync(path.join(web, 'session', 'display.js'), 'utf8');
  const worker = fs.readFileSync(path.join(web, 'session', 'display-worker.js'), 'utf8');
  const page = fs.readFileSync(path.join(web, 'session.html'), 'utf8')
    .replace('<script src="/session/window.js"></script>', `<script src="${probe}"></script>\n<script src="/session/window.js"></script>`);
  if (!page.includes(probe)) throw new Error('session.html no longer loads /session/window.js; the probe has no place');
  const canvasTag = /<canvas id="screen" class="screen"><\/canvas>/;
  if (!canvasTag.test(page)) throw new Error('session.html has no <canvas id="screen" class="screen">; the image has no place');
  // The image took its size from the stylesheet, which leaves the canvas's to the engine.
  const imagePage = page.replace(canvasTag, '<img id="screen" class="screen" alt="" draggable="false" decoding="sync">')
    .replace('</head>', '<style>img.screen { max-width: 100%; max-height: 100%; object-fit: contain; }\n' +
      'body.actual img.screen { max-width: none; max-height: none; }</style>\n</head>');
  return {
    canvas: { name: 'canvas', html: page, display, worker },
    image: { name: 'image', html: imagePage, display: fs.readFileSync(path.join(here, 'session_bench_image.js'), 'utf8'), worker },
  };
}

// The pages of a presenter, for the benchmark's page server (pageServer's `pages`).
export function servePresenter(pages, presenter) {
  pages['/session.html'] = ['text/html', presenter.html];
  pages['/session/display.js'] = ['text/javascript', presenter.display];
  pages['/session/display-worker.js'] = ['text/javascript', presenter.worker];
}
