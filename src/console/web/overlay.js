// Overlays for streaming software: the standings tower and the track map on a transparent
// background. From the query string: rows (the tower's), width and height (pixels), car
// (the map's highlighted car), key (the viewers' password, where one is needed).
import { connect, ConsoleState } from './connection.js';
import { drawMap, el, gap, shownPosition } from './views.js';

const q = new URLSearchParams(location.search);
const state = new ConsoleState();
const kind = document.body.dataset.overlay;
const root = document.getElementById('overlay');
if (q.get('width')) root.style.width = `${Number(q.get('width'))}px`;
if (q.get('height')) root.style.height = `${Number(q.get('height'))}px`;
let pending = false;

function draw() {
  pending = false;
  if (kind === 'tower') {
    const rows = Number(q.get('rows')) || 10;
    root.replaceChildren(...state.ordered().slice(0, rows).map((c) => el('div', { class: 'row', 'data-car': String(c.car) },
      el('span', { class: 'pos', text: shownPosition(c) || '' }), el('span', { class: 'number', text: c.number }),
      el('span', { class: 'name', text: c.last || c.name }),
      el('span', { class: 'gap', text: shownPosition(c) === 1 ? 'Leader' : gap(c.gapToLeader, c.lapsToLeader) }))));
  } else {
    drawMap(document.getElementById('map'), state, q.get('car'));
  }
}

connect((m) => {
  if (m.type === 'snapshot') state.snapshot(m);
  else if (m.type === 'update') state.update(m);
  document.body.dataset.ready = '1';
  if (!pending) {
    pending = true;
    requestAnimationFrame(draw);
  }
}, () => {});
