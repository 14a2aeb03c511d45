// Overlays for streaming software: the standings tower and the track map on a transparent
// background. From the query string: rows (the tower's), width and height (pixels; the map
// fills 1920x1080 unless told), scale (the tower's font, 1 the default), theme (dark, the
// default, or light), car (the map's highlighted car), class (one class only), key (the
// viewers' password, where one is needed).
import { connect, ConsoleState } from './connection.js';
import { classColour, drawMap, el, gap, ofClass, shownPosition } from './views.js';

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

// "1:02:03" of seconds; the simulator's unlimited (a week or more) as such.
function clockText(s) {
  if (s === null || s === undefined || s >= 604800) return 'unlimited';
  const t = Math.max(0, Math.floor(s));
  const h = Math.floor(t / 3600), m = Math.floor(t / 60) % 60, sec = t % 60;
  return `${h ? `${h}:${String(m).padStart(2, '0')}` : m}:${String(sec).padStart(2, '0')}`;
}

// The tower's header: the session, laps or time to go, the flag in its colour.
function header() {
  const s = state.timing.session || {}, k = state.timing.clock || {};
  const h = document.getElementById('towerHeader');
  h.querySelector('.session').textContent = s.name || s.type || '';
  const laps = k.lapsRemaining;
  h.querySelector('.togo').textContent = laps > 0 && laps < 32767 ? `${laps} laps to go` : `${clockText(k.timeRemaining)} to go`;
  const flag = h.querySelector('.flag');
  flag.dataset.flag = k.trackStatus || '';
  const caption = (state.state && state.state.captions && state.state.captions.labFlag) || '';
  flag.classList.toggle('waving', /Waving/.test(caption));
  flag.textContent = { G: 'GREEN', Y: 'YELLOW', R: 'RED', K: 'FINISH' }[k.trackStatus] || '';
}

// Where each car stood, and since when it stands where it does: a change of place is marked
// for a few seconds.
const places = new Map(); // car -> { place, since, up }
function moved(c, place) {
  const now = Date.now();
  const was = places.get(c.car);
  if (!was || !place) {
    places.set(c.car, { place, since: 0, up: false });
    return '';
  }
  if (was.place !== place) places.set(c.car, { place, since: now, up: place < was.place });
  const p = places.get(c.car);
  return p.since && now - p.since < 5000 ? (p.up ? 'gained' : 'lost') : '';
}

function draw() {
  pending = false;
  if (kind === 'tower') {
    const rows = Number(q.get('rows')) || 10;
    header();
    // ?class=: one class, its positions and gaps within it.
    document.getElementById('towerRows').replaceChildren(...ofClass(state, cls).slice(0, rows).map((c, i) => {
      const first = cls ? i === 0 : shownPosition(c) === 1;
      const place = (cls ? c.classPosition || i + 1 : shownPosition(c)) || 0;
      const change = moved(c, place);
      const row = el('div', { class: `row${change ? ` ${change}` : ''}${c.pitRoad ? ' pit' : ''}`, 'data-car': String(c.car) },
        el('span', { class: 'pos', text: place || '' }),
        el('span', { class: 'badge', text: c.class || '' }), el('span', { class: 'number', text: c.number }),
        el('span', { class: 'name', text: c.last || c.name }),
        el('span', { class: 'gap', text: c.pitRoad ? 'PIT' : first ? 'Leader' : cls ? gap(c.classGapToLeader, c.classLapsToLeader) : gap(c.gapToLeader, c.lapsToLeader) }));
      row.style.setProperty('--class-colour', classColour(c));
      return row;
    }));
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
