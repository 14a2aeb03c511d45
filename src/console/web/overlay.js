// Overlays for streaming software: the standings tower and the track map on a transparent
// background. From the query string: rows (the tower's), width and height (pixels), car
// (the map's highlighted car), class (one class only), key (the viewers' password, where one
// is needed).
import { connect, ConsoleState } from './connection.js';
import { classColour, drawMap, el, gap, ofClass, shownPosition } from './views.js';

const q = new URLSearchParams(location.search);
const cls = q.get('class') || '';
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
    // ?class=: one class, its positions and gaps within it.
    root.replaceChildren(...ofClass(state, cls).slice(0, rows).map((c, i) => {
      const first = cls ? i === 0 : shownPosition(c) === 1;
      const row = el('div', { class: 'row', 'data-car': String(c.car) },
        el('span', { class: 'pos', text: (cls ? c.classPosition || i + 1 : shownPosition(c)) || '' }),
        el('span', { class: 'badge', text: c.class || '' }), el('span', { class: 'number', text: c.number }),
        el('span', { class: 'name', text: c.last || c.name }),
        el('span', { class: 'gap', text: first ? 'Leader' : cls ? gap(c.classGapToLeader, c.classLapsToLeader) : gap(c.gapToLeader, c.lapsToLeader) }));
      row.style.setProperty('--class-colour', classColour(c));
      return row;
    }));
  } else {
    drawMap(document.getElementById('map'), state, q.get('car'), cls);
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
