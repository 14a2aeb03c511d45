// Overlays for streaming software: the standings tower and the track map on a transparent
// background. From the query string: rows (the tower's), width and height (pixels; the map
// fills 1920x1080 unless told), scale (the tower's font, 1 the default), theme (dark, the
// default, or light), car (the map's highlighted car), class (one class only), key (the
// viewers' password, where one is needed).
import { connect, ConsoleState } from './connection.js';
import { drawMap, towerHeader, towerRows } from './views.js';

const q = new URLSearchParams(location.search);
const cls = q.get('class') || '';
const state = new ConsoleState();
const kind = document.body.dataset.overlay;
const root = document.getElementById('overlay');
if (q.get('width')) root.style.width = `${Number(q.get('width'))}px`;
if (q.get('height')) root.style.height = `${Number(q.get('height'))}px`;
if (Number(q.get('scale')) > 0) root.style.setProperty('--scale', String(Math.min(4, Number(q.get('scale')))));
document.body.classList.add(q.get('theme') === 'light' ? 'light' : 'dark');
let pending = false;

function draw() {
  pending = false;
  if (kind === 'tower') {
    towerHeader(document.getElementById('towerHeader'), state);
    towerRows(document.getElementById('towerRows'), state, Number(q.get('rows')) || 10, cls);
  } else {
    drawMap(document.getElementById('map'), state, q.get('car'), cls);
  }
}

function drawSoon() {
  if (!pending) {
    pending = true;
    requestAnimationFrame(draw);
  }
}

connect((m) => {
  if (m.type === 'snapshot') state.snapshot(m);
  else if (m.type === 'update') state.update(m);
  state.loadShape(drawSoon, m.type === 'notice' && String(m.text || '').startsWith('Track shape of'));
  document.body.dataset.ready = '1';
  drawSoon();
}, () => {});
