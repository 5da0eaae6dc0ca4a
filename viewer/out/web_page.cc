/*
 * Hands out the browser side of the live view as a single string literal, so the code that matters
 * here is the script inside it. Its `connect` opens the WebSocket and sorts messages by type:
 * binary ones go to `drawPicture`, which decodes the tiles onto `source` and has `redraw` carry
 * them to `view`, while text ones go to `showState` and `placePen`. `scale` and the size of
 * `source` are shared by these steps, so `fit` must run after `source` changes size and before a
 * partial `redraw` can land in the right place. PNG decoding is asynchronous, so pictures are
 * chained on the `drawing` promise, which keeps them in arrival order.
 */
#include "out/web_page.h"

namespace pixrelay::view {

// `drawPicture` reads by fixed offsets, so it must change together with the layout
// `picture_message` documents: 12 bytes of header, then 12 bytes before each PNG. With a first
// tile of 500 bytes, its fields start at 12, its PNG at 24 and the next tile at 524. The tiles are
// all decoded before the first is drawn, so a failed decode leaves the canvas as it was, and the
// `catch` lets later pictures still run. `source` starts at 0 x 0, so a change that arrives before
// a whole picture fails the size test and is dropped without being announced by `shown`.
std::string_view web_page() {
  // The canvas `source` holds the picture at its own size; `view`, the one shown, has as many
  // pixels as the screen gives it, so the browser scales nothing afterwards (no blur): a
  // smaller view is drawn with the high-quality filter (thin pen lines stay visible), a larger
  // one with square pixels. Only the part of the view a change covers is drawn again.
  static constexpr std::string_view PAGE = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>reMarkable screen</title>
<style>
html,body{margin:0;height:100%;overflow:hidden;background:#2b2b2b}
body{display:flex;align-items:center;justify-content:center}
#view{display:block;background:#fff}
#state{position:fixed;right:8px;bottom:8px;padding:2px 9px;border-radius:10px;
  font:13px/1.5 system-ui,sans-serif;color:#fff;background:rgba(160,40,30,.85)}
#state.live,#state.resting{background:rgba(40,40,40,.55)}
body.clean #state.live,body.clean #state.resting{display:none}
#pen{position:fixed;left:0;top:0;width:16px;height:16px;margin:-8px 0 0 -8px;box-sizing:border-box;
  border:2px solid #e0302a;border-radius:50%;pointer-events:none;display:none}
#pen.touching{background:rgba(224,48,42,.45)}
#pen.eraser{border-color:#2a62e0;border-radius:3px}
</style>
</head>
<body>
<canvas id="view" width="1" height="1"></canvas>
<div id="pen"></div>
<div id="state">connecting</div>
<script>
'use strict';
const params = new URLSearchParams(location.search);
const token = params.get('token');
const query = token ? '?token=' + encodeURIComponent(token) : '';
if (params.has('clean')) document.body.classList.add('clean');
const view = document.getElementById('view');
const ctx = view.getContext('2d', {alpha: false});
const source = document.createElement('canvas');
source.width = 0;
source.height = 0;
const sctx = source.getContext('2d', {alpha: false});
const stateBox = document.getElementById('state');
const penMark = document.getElementById('pen');
let scale = 1;
let pen = null;
let drawing = Promise.resolve();

function showState(state, reason) {
  const words = {live: 'live', resting: 'resting', stale: 'stale', ended: 'ended',
                 failed: 'failed', away: 'viewer not reachable, trying again',
                 connecting: 'connecting'};
  stateBox.textContent = (words[state] || state) + (reason ? ': ' + reason : '');
  stateBox.className = state;
  document.body.dataset.state = state;
}

function redraw(x, y, w, h) {
  if (!source.width) return;
  // The filter reaches a little beyond the changed pixels.
  const x0 = Math.max(0, Math.floor(x * scale) - 2), y0 = Math.max(0, Math.floor(y * scale) - 2);
  const x1 = Math.min(view.width, Math.ceil((x + w) * scale) + 2);
  const y1 = Math.min(view.height, Math.ceil((y + h) * scale) + 2);
  ctx.save();
  ctx.beginPath();
  ctx.rect(x0, y0, x1 - x0, y1 - y0);
  ctx.clip();
  ctx.imageSmoothingEnabled = scale < 1;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(source, 0, 0, view.width, view.height);
  ctx.restore();
}

function placePen() {
  if (!pen || !(pen[3] & 1) || !source.width) {
    penMark.style.display = 'none';
    return;
  }
  const box = view.getBoundingClientRect();
  const ratio = box.width / source.width;
  penMark.style.display = 'block';
  penMark.style.transform =
      'translate(' + (box.left + pen[0] * ratio) + 'px,' + (box.top + pen[1] * ratio) + 'px)';
  penMark.className = (pen[3] & 2 ? 'touching ' : '') + (pen[3] & 4 ? 'eraser' : '');
}

function fit() {
  if (!source.width) return;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.floor(innerWidth * dpr)), h = Math.max(1, Math.floor(innerHeight * dpr));
  scale = Math.min(w / source.width, h / source.height);
  view.width = Math.max(1, Math.round(source.width * scale));
  view.height = Math.max(1, Math.round(source.height * scale));
  view.style.width = view.width / dpr + 'px';
  view.style.height = view.height / dpr + 'px';
  redraw(0, 0, source.width, source.height);
  placePen();
}
addEventListener('resize', fit);

function shown(number) {
  requestAnimationFrame(() => {
    document.body.dataset.picture = number;
    dispatchEvent(new CustomEvent('pixrelay-picture', {detail: number}));
  });
}

async function drawPicture(buffer) {
  const data = new DataView(buffer);
  const whole = data.getUint8(1) & 1;
  const width = data.getUint16(2, true), height = data.getUint16(4, true);
  const number = data.getUint32(6, true), count = data.getUint16(10, true);
  const tiles = [];
  let at = 12;
  for (let i = 0; i < count; ++i) {
    const tile = {x: data.getUint16(at, true), y: data.getUint16(at + 2, true),
                  w: data.getUint16(at + 4, true), h: data.getUint16(at + 6, true)};
    const length = data.getUint32(at + 8, true);
    at += 12;
    const png = new Blob([new Uint8Array(buffer, at, length)], {type: 'image/png'});
    tile.bitmap = createImageBitmap(png, {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
    tiles.push(tile);
    at += length;
  }
  const bitmaps = await Promise.all(tiles.map(tile => tile.bitmap));
  const resized = source.width !== width || source.height !== height;
  if (!whole && resized) return;  // a change to a picture this page does not have
  if (resized) {
    source.width = width;
    source.height = height;
  }
  bitmaps.forEach((bitmap, i) => {
    sctx.drawImage(bitmap, tiles[i].x, tiles[i].y);
    bitmap.close();
  });
  if (resized) {
    fit();
  } else {
    for (const tile of tiles) redraw(tile.x, tile.y, tile.w, tile.h);
  }
  shown(number);
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/live' + query);
  socket.binaryType = 'arraybuffer';
  socket.onmessage = event => {
    if (typeof event.data !== 'string') {
      const buffer = event.data;
      drawing = drawing.then(() => drawPicture(buffer)).catch(error => console.error(error));
      return;
    }
    const message = JSON.parse(event.data);
    if (message.state) showState(message.state, message.reason);
    if (message.pen && message.pen.length) {
      pen = message.pen[message.pen.length - 1];
      placePen();
    }
  };
  socket.onclose = () => {
    showState('away', '');
    pen = null;
    placePen();
    setTimeout(connect, 1000);
  };
}
showState('connecting', '');
connect();
</script>
</body>
</html>
)page";
  // The view points into a literal with static storage, so it stays valid for the whole run and
  // the text is the same on every call; the token comes from the page's own address, read by the
  // script. The literal ends at the first parenthesis followed by the delimiter and a quote, so
  // the page must not contain that sequence. To check a change to the drawing: a 1400 x 1800
  // picture in a 700 x 900 window at pixel ratio 1 gives scale 0.5, and a tile at x 32, 32 wide,
  // redraws view columns 14 to 34, two pixels more on either side than its own 16 to 32.
  return PAGE;
}

}  // namespace pixrelay::view
