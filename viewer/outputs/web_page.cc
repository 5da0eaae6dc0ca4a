/*
 * Hands out the browser view's whole page as one string, and the work happens in the script inside
 * it. The script opens a WebSocket to /live; binary messages go through queue to drawQueued, which
 * has drawPicture decode the tiles into the hidden canvas and redraw copy the changed part to the
 * shown one, then answers on the connection the message came on. Text messages are JSON and change
 * only the state label and the pen mark. Keys, buttons, wheel and drag change turn, fitWidth, zoom
 * and pan, and those changes reach the screen through fit(), which runs place() before redraw()
 * because drawing uses the scale and pan that place() settles.
 */
#include "outputs/web_page.h"

namespace pixrelay::view {

// The script and the sender of picture messages must agree on one little-endian layout: bit 0 of
// byte 1 marks a whole picture, then width at 2, height at 4, number at 6 (32 bits) and tile count
// at 10. From byte 12 each tile has x, y, width and height (16 bits each), a 32-bit length and
// that many bytes of PNG. One tile of 500 bytes thus makes a message of 12 + 12 + 500 = 524 bytes.
// A change whose size differs from the canvas is not drawn and is answered with "whole"; so is a
// message whose decoding throws.
std::string_view web_page() {
  // The canvas `source` holds the picture at its own size; `view`, the one shown, has as many
  // pixels as the screen gives it, so the browser scales nothing afterwards (no blur): a
  // smaller view is drawn with the high-quality filter (thin pen lines stay visible), a larger
  // one with square pixels, always from the whole picture, so that a zoom shows every detail.
  // Only the part of the view a change covers is drawn again. The page draws one picture
  // message at a time and tells the server when it is shown ("drawn N"); the server sends the
  // next only then, so a page that draws slowly skips to the newest picture instead of keeping
  // a queue of old ones.
  static constexpr std::string_view PAGE = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>reMarkable screen</title>
<style>
html,body{margin:0;height:100%;overflow:hidden;background:#2b2b2b;touch-action:none}
body{display:flex;align-items:center;justify-content:center}
#view{display:block;background:#fff}
#view.inverted{filter:invert(1)}
#state{position:fixed;right:8px;bottom:8px;padding:2px 9px;border-radius:10px;
  font:13px/1.5 system-ui,sans-serif;color:#fff;background:rgba(160,40,30,.85)}
#state.live,#state.resting{background:rgba(40,40,40,.55)}
body.clean #state.live,body.clean #state.resting,body.clean #state.away,
body.clean #state.connecting,body.clean #controls{display:none}
#pen{position:fixed;left:0;top:0;width:16px;height:16px;margin:-8px 0 0 -8px;box-sizing:border-box;
  border:2px solid #e0302a;border-radius:50%;pointer-events:none;display:none}
#pen.touching{background:rgba(224,48,42,.45)}
#pen.eraser{border-color:#2a62e0;border-radius:3px}
#controls{position:fixed;left:8px;top:8px;display:flex;gap:4px;opacity:0;pointer-events:none;
  transition:opacity .25s}
#controls.shown{opacity:1;pointer-events:auto}
#controls button,#controls a{font:13px/1 system-ui,sans-serif;color:#fff;background:rgba(40,40,40,.8);
  border:1px solid rgba(255,255,255,.3);border-radius:6px;padding:6px 9px;text-decoration:none;
  cursor:pointer}
#controls [aria-pressed=true]{background:rgba(30,90,160,.9)}
</style>
</head>
<body>
<canvas id="view" width="1" height="1"></canvas>
<div id="pen"></div>
<div id="controls">
<button id="rotate" data-key="r" title="Turn a quarter clockwise (r; R the other way)">Turn</button>
<button id="fit" data-key="w" title="Fit the width or the whole page (w)">Fit width</button>
<button id="zoom-out" data-key="-" title="Zoom out (-)">&minus;</button>
<button id="zoom-in" data-key="+" title="Zoom in (+; 1 for the screen's own pixels, 0 to fit)">+</button>
<button id="invert" data-key="i" title="Inverted colours, for a dark room (i)" aria-pressed="false">Invert</button>
<button id="fullscreen" data-key="f" title="Fullscreen (f)">Fullscreen</button>
<a id="snapshot" data-key="s" title="The picture at full resolution, as PNG (s)" target="_blank">Snapshot</a>
</div>
<div id="state">connecting</div>
<script>
'use strict';
const params = new URLSearchParams(location.search);
const token = params.get('token');
const query = token ? '?token=' + encodeURIComponent(token) : '';
const on = name => params.has(name) && params.get(name) !== '0';
if (on('clean')) document.body.classList.add('clean');
const view = document.getElementById('view');
const ctx = view.getContext('2d', {alpha: false});
const source = document.createElement('canvas');
source.width = 0;
source.height = 0;
const sctx = source.getContext('2d', {alpha: false});
const stateBox = document.getElementById('state');
const penMark = document.getElementById('pen');
const controls = document.getElementById('controls');
const snapshotLink = document.getElementById('snapshot');
snapshotLink.href = '/snapshot.png' + query;
// The page's own way of showing the picture, kept in its URL so that a reload or a bookmark
// keeps it; other pages have their own.
let turn = [90, 180, 270].includes(Number(params.get('rotate'))) ? Number(params.get('rotate')) : 0;
let fitWidth = params.get('fit') === 'width';
let inverted = on('invert');
let zoom = 1;            // times the fitted size
let panX = 0, panY = 0;  // where the picture's corner is in the view, in its pixels
let scale = 1;           // view pixels per picture pixel
let pen = null;
let socket = null;
let queue = [];          // picture messages not yet drawn, with the connection they came on
let busy = false;
const MAX_SCALE = 16;

function showState(state, reason) {
  const words = {live: 'live', resting: 'resting', stale: 'stale', ended: 'ended',
                 failed: 'failed', away: 'viewer not reachable, trying again',
                 connecting: 'connecting',
                 invalid: "this page's link is no longer valid: open the new address the viewer printed"};
  stateBox.textContent = (words[state] || state) + (reason ? ': ' + reason : '');
  stateBox.className = state;
  document.body.dataset.state = state;
}

function keepInUrl() {
  const kept = new URLSearchParams(location.search);
  const set = (name, value) => value ? kept.set(name, value) : kept.delete(name);
  set('rotate', turn ? String(turn) : '');
  set('fit', fitWidth ? 'width' : '');
  set('invert', inverted ? '1' : '');
  const text = kept.toString().replace(/=(?=&|$)/g, '');
  history.replaceState(null, '', location.pathname + (text ? '?' + text : ''));
}

// From the picture's pixels to the view's: the page's turn, the scale, the pan.
function matrix() {
  const s = scale, w = source.width, h = source.height;
  switch (turn) {
    case 90: return [0, s, -s, 0, s * h + panX, panY];
    case 180: return [-s, 0, 0, -s, s * w + panX, s * h + panY];
    case 270: return [0, -s, s, 0, panX, s * w + panY];
    default: return [s, 0, 0, s, panX, panY];
  }
}

function toView(x, y) {
  const [a, b, c, d, e, f] = matrix();
  return [a * x + c * y + e, b * x + d * y + f];
}

function turnedSize() {
  return turn % 180 ? [source.height, source.width] : [source.width, source.height];
}

function fitted() {
  const dpr = window.devicePixelRatio || 1;
  const [w, h] = turnedSize();
  const room = [Math.max(1, Math.floor(innerWidth * dpr)), Math.max(1, Math.floor(innerHeight * dpr))];
  return {room, scale: fitWidth ? room[0] / w : Math.min(room[0] / w, room[1] / h)};
}

// Sizes the view for the scale: the picture's size, or the window's where it is larger.
function place() {
  const dpr = window.devicePixelRatio || 1;
  const fit = fitted();
  scale = fit.scale * zoom;
  // The screen's own pixels (key 1) exactly, not a rounding away, which would blur them.
  if (Math.abs(scale - 1) < 1e-9) scale = 1;
  const [w, h] = turnedSize();
  const pw = Math.max(1, Math.round(w * scale)), ph = Math.max(1, Math.round(h * scale));
  const vw = Math.min(fit.room[0], pw), vh = Math.min(fit.room[1], ph);
  if (view.width !== vw || view.height !== vh) {
    view.width = vw;
    view.height = vh;
  }
  view.style.width = vw / dpr + 'px';
  view.style.height = vh / dpr + 'px';
  panX = Math.round(Math.min(0, Math.max(vw - pw, panX)));
  panY = Math.round(Math.min(0, Math.max(vh - ph, panY)));
}

function redraw(x, y, w, h) {
  if (!source.width) return;
  const [ax, ay] = toView(x, y), [bx, by] = toView(x + w, y + h);
  // The filter reaches a little beyond the changed pixels.
  const x0 = Math.max(0, Math.floor(Math.min(ax, bx)) - 2);
  const y0 = Math.max(0, Math.floor(Math.min(ay, by)) - 2);
  const x1 = Math.min(view.width, Math.ceil(Math.max(ax, bx)) + 2);
  const y1 = Math.min(view.height, Math.ceil(Math.max(ay, by)) + 2);
  if (x1 <= x0 || y1 <= y0) return;
  ctx.save();
  ctx.beginPath();
  ctx.rect(x0, y0, x1 - x0, y1 - y0);
  ctx.clip();
  ctx.imageSmoothingEnabled = scale < 1;
  ctx.imageSmoothingQuality = 'high';
  ctx.setTransform(...matrix());
  ctx.drawImage(source, 0, 0);
  ctx.restore();
}

function placePen() {
  if (!pen || !(pen[3] & 1) || !source.width) {
    penMark.style.display = 'none';
    return;
  }
  const box = view.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const [x, y] = toView(pen[0], pen[1]);
  if (x < 0 || y < 0 || x > view.width || y > view.height) {
    penMark.style.display = 'none';
    return;
  }
  penMark.style.display = 'block';
  penMark.style.transform =
      'translate(' + (box.left + x / dpr) + 'px,' + (box.top + y / dpr) + 'px)';
  penMark.className = (pen[3] & 2 ? 'touching ' : '') + (pen[3] & 4 ? 'eraser' : '');
}

function fit() {
  if (!source.width) return;
  place();
  redraw(0, 0, source.width, source.height);
  placePen();
}
addEventListener('resize', fit);

// Zooms to `wanted` times the fitted size, keeping the picture's point under (cx, cy) (CSS
// pixels in the window) where it is.
function zoomTo(wanted, cx = innerWidth / 2, cy = innerHeight / 2) {
  if (!source.width) return;
  const dpr = window.devicePixelRatio || 1;
  const least = Math.min(1, 1 / fitted().scale);
  const next = Math.min(MAX_SCALE / fitted().scale, Math.max(least, wanted));
  const before = view.getBoundingClientRect();
  const px = (cx - before.left) * dpr - panX, py = (cy - before.top) * dpr - panY;
  const ratio = next / zoom;
  zoom = next;
  place();
  const after = view.getBoundingClientRect();
  panX = (cx - after.left) * dpr - px * ratio;
  panY = (cy - after.top) * dpr - py * ratio;
  fit();
}

function panBy(dx, dy) {
  panX += dx;
  panY += dy;
  fit();
}

function toggleFullscreen() {
  if (document.fullscreenElement) {
    document.exitFullscreen();
  } else if (document.documentElement.requestFullscreen) {
    document.documentElement.requestFullscreen().catch(() => {});
  }
}

function showSettings() {
  view.classList.toggle('inverted', inverted);
  document.getElementById('invert').setAttribute('aria-pressed', String(inverted));
  document.getElementById('fit').textContent = fitWidth ? 'Fit page' : 'Fit width';
  keepInUrl();
}

const actions = {
  r: () => { turn = (turn + 90) % 360; zoom = 1; showSettings(); fit(); },
  R: () => { turn = (turn + 270) % 360; zoom = 1; showSettings(); fit(); },
  w: () => { fitWidth = !fitWidth; zoom = 1; panX = panY = 0; showSettings(); fit(); },
  i: () => { inverted = !inverted; showSettings(); },
  f: toggleFullscreen,
  s: () => snapshotLink.click(),
  '+': () => zoomTo(zoom * 1.5),
  '=': () => zoomTo(zoom * 1.5),
  '-': () => zoomTo(zoom / 1.5),
  '0': () => zoomTo(1),
  '1': () => zoomTo(1 / fitted().scale),
  ArrowLeft: () => panBy(100, 0),
  ArrowRight: () => panBy(-100, 0),
  ArrowUp: () => panBy(0, 100),
  ArrowDown: () => panBy(0, -100),
};
addEventListener('keydown', event => {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const action = actions[event.key];
  if (!action) return;
  event.preventDefault();
  action();
});
controls.addEventListener('click', event => {
  const button = event.target.closest('button');
  if (button) actions[button.dataset.key]();
});
if (!document.documentElement.requestFullscreen) document.getElementById('fullscreen').remove();

// The buttons show while the pointer moves, and go a moment after it stops.
let hideControls = 0;
function showControls() {
  controls.classList.add('shown');
  clearTimeout(hideControls);
  hideControls = setTimeout(() => {
    if (!controls.matches(':hover')) controls.classList.remove('shown');
  }, 2500);
}
addEventListener('pointermove', showControls);
addEventListener('pointerdown', showControls);

// Wheel or pinch to zoom, drag to move the zoomed picture.
addEventListener('wheel', event => {
  event.preventDefault();
  zoomTo(zoom * Math.exp(-event.deltaY * (event.deltaMode ? 0.05 : 0.002)), event.clientX,
         event.clientY);
}, {passive: false});
const pointers = new Map();
view.addEventListener('pointerdown', event => {
  view.setPointerCapture(event.pointerId);
  pointers.set(event.pointerId, [event.clientX, event.clientY]);
});
view.addEventListener('pointermove', event => {
  const last = pointers.get(event.pointerId);
  if (!last) return;
  const dpr = window.devicePixelRatio || 1;
  if (pointers.size === 2) {
    const [other] = [...pointers].filter(([id]) => id !== event.pointerId).map(([, at]) => at);
    const before = Math.hypot(last[0] - other[0], last[1] - other[1]);
    const after = Math.hypot(event.clientX - other[0], event.clientY - other[1]);
    pointers.set(event.pointerId, [event.clientX, event.clientY]);
    if (before > 0) {
      zoomTo(zoom * after / before, (event.clientX + other[0]) / 2, (event.clientY + other[1]) / 2);
    }
    return;
  }
  pointers.set(event.pointerId, [event.clientX, event.clientY]);
  panBy((event.clientX - last[0]) * dpr, (event.clientY - last[1]) * dpr);
});
const release = event => pointers.delete(event.pointerId);
view.addEventListener('pointerup', release);
view.addEventListener('pointercancel', release);

// Resolves at the frame that shows picture `number`.
function shown(number) {
  return new Promise(resolve => requestAnimationFrame(() => {
    document.body.dataset.picture = number;
    dispatchEvent(new CustomEvent('pixrelay-picture', {detail: number}));
    resolve();
  }));
}

// Draws a picture message; its number, or null for a change to a picture this page lacks.
async function drawPicture(buffer) {
  const data = new DataView(buffer);
  const whole = data.getUint8(1) & 1;
  const width = data.getUint16(2, true), height = data.getUint16(4, true);
  const number = data.getUint32(6, true), count = data.getUint16(10, true);
  const resized = source.width !== width || source.height !== height;
  if (!whole && resized) return null;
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
  return number;
}

async function drawQueued() {
  busy = true;
  while (queue.length) {
    const {buffer, from} = queue.shift();
    let said = 'whole';
    try {
      const number = await drawPicture(buffer);
      if (number !== null) {
        await shown(number);
        said = 'drawn ' + number;
      }
    } catch (error) {
      console.error(error);
    }
    if (from.readyState === WebSocket.OPEN) from.send(said);
  }
  busy = false;
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const live = new WebSocket(scheme + location.host + '/live' + query);
  socket = live;
  queue = [];
  live.binaryType = 'arraybuffer';
  live.onmessage = event => {
    if (typeof event.data !== 'string') {
      // A whole picture makes any still waiting to be drawn needless.
      if (new Uint8Array(event.data, 1, 1)[0] & 1) queue = [];
      queue.push({buffer: event.data, from: live});
      if (!busy) drawQueued();
      return;
    }
    const message = JSON.parse(event.data);
    if (message.state) showState(message.state, message.reason);
    if (message.pen && message.pen.length) {
      pen = message.pen[message.pen.length - 1];
      placePen();
    }
  };
  live.onclose = () => {
    if (socket !== live) return;
    socket = null;
    pen = null;
    placePen();
    // A viewer started again with another token refuses this page's link with 403: say so
    // and stop. Anything else is a viewer not (yet) there: try again.
    fetch('/' + query, {cache: 'no-store'}).then(reply => reply.status, () => 0).then(status => {
      if (status === 403) {
        showState('invalid', '');
        return;
      }
      showState('away', '');
      setTimeout(connect, 1000);
    });
  };
}
showSettings();
showState('connecting', '');
connect();
</script>
</body>
</html>
)page";
  // The view points into static storage, so it stays valid for the life of the program and callers
  // may keep it without copying. The text is the same for every request: the token and the display
  // settings are not filled in here, the script reads them from its own URL. The raw literal ends
  // at the first closing parenthesis followed by its delimiter word and a quote, so the page may
  // use ordinary quotes and backslashes freely but must not contain that sequence. A backslash
  // written in the page reaches the browser as it stands.
  return PAGE;
}

}  // namespace pixrelay::view
