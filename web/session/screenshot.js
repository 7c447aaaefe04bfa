/*
 * The screenshot: the frame on screen saved as a PNG at the remote screen's own size, named with the
 * computer's ID and the local time. The canvas may hold the picture decoded at a fraction of that size
 * (a large screen shown small), so the frame's own JPEG bytes, which the display keeps, are decoded
 * once more, at full size, when asked.
 *
 * Classic script: its one global is Screenshot.
 */
'use strict';

(function (global) {
  const doc = global.document;
  const $ = (id) => doc.getElementById(id);
  const tools = global.SessionTools;

  // The PNG of the frame on screen, or null when no frame has been drawn.
  async function picture() {
    const frame = global.nimbShownFrame();
    if (!frame) return null;
    const bitmap = await global.createImageBitmap(new global.Blob([frame.jpeg], { type: 'image/jpeg' }));
    try {
      const width = frame.width > 0 ? frame.width : bitmap.width;
      const height = frame.height > 0 ? frame.height : bitmap.height;
      const canvas = doc.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d', { alpha: false });
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bitmap, 0, 0, width, height);
      return await new Promise((resolve, reject) => {
        canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('no PNG'))), 'image/png');
      });
    } finally {
      bitmap.close();
    }
  }

  async function take() {
    let png;
    try {
      png = await picture();
    } catch (e) {
      tools.notice(T('screenshotFailed'), true);
      return null;
    }
    if (!png) {
      tools.notice(T('screenshotNone'), true);
      return null;
    }
    const name = tools.fileName('png');
    tools.save(png, name);
    tools.notice(tools.fill('screenshotSaved', { name }));
    return name;
  }

  function render() {
    global.MoreMenu.setEnabled('m-shot', tools.session.live || !!global.nimbShownFrame());
  }

  function setUp() {
    $('m-shot').addEventListener('click', () => {
      take();
      global.nimbFocus();
    });
    tools.onChange(render);
    render();
  }

  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', setUp, { once: true });
  else setUp();

  global.Screenshot = Object.freeze({ take, picture });
})(window);
