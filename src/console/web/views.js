// How the console draws what Pitwire shows: shared by the console page and the overlays.

// "1:23.456" of seconds; "" for none.
export function lapTime(s) {
  if (s === null || s === undefined || s < 0) return '';
  const m = Math.floor(s / 60);
  const rest = (s - m * 60).toFixed(3).padStart(6, '0');
  return m > 0 ? `${m}:${rest}` : rest.replace(/^0(?=\d)/, '');
}

// A class's colour: the session text's where it gives one, else one of a palette by the
// class's index.
const palette = ['#3b8bff', '#ff5888', '#ffda59', '#4cd08a', '#b06cf5', '#ff9a3c', '#38d4e0', '#e0e0e0'];
export function classColour(c) {
  return c.classColor || palette[Math.max(0, (c.classIndex || 1) - 1) % palette.length];
}

// An element carrying its car's class colour (as a custom property: the page's own styles
// draw it, as the page's security policy wants).
function withClass(e, c) {
  e.style.setProperty('--class-colour', classColour(c));
  return e;
}

// The position a car is shown at: the official one, else the simulator's live one (the start
// of a race, before the results have it), else its place on the grid.
export function shownPosition(c) {
  return c.position || c.livePosition || c.grid || 0;
}

export function gap(seconds, laps) {
  if (laps > 0) return `+${laps} L`;
  if (seconds === null || seconds === undefined || seconds <= 0) return '';
  return `+${seconds.toFixed(3)}`;
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// The session's best lap among the cars, and who has it.
export function sessionBest(cars) {
  let best = null;
  for (const c of cars) if (c.bestLap && (!best || c.bestLap < best.bestLap)) best = c;
  return best;
}

// The cars of one class ('' or none: all), in race order.
export function ofClass(state, cls) {
  return state.ordered().filter((c) => !cls || c.class === cls);
}

// "1:02:03" of seconds; the simulator's unlimited (a week or more) as such.
export function clockText(s) {
  if (s === null || s === undefined || s >= 604800) return 'unlimited';
  const t = Math.max(0, Math.floor(s));
  const h = Math.floor(t / 3600), m = Math.floor(t / 60) % 60, sec = t % 60;
  return `${h ? `${h}:${String(m).padStart(2, '0')}` : m}:${String(sec).padStart(2, '0')}`;
}

// The tower's header (and the spectator page's): the session, laps or time to go, the flag
// in its colour, waving when the console's caption says so.
export function towerHeader(h, state) {
  const s = state.timing.session || {}, k = state.timing.clock || {};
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

// The tower's rows: the first `rows` cars (of one class, its places and gaps within it),
// each with its place, class badge, number, name and gap, or PIT; a change of place marked.
export function towerRows(box, state, rows, cls = '') {
  box.replaceChildren(...ofClass(state, cls).slice(0, rows).map((c, i) => {
    const first = cls ? i === 0 : shownPosition(c) === 1;
    const place = (cls ? c.classPosition || i + 1 : shownPosition(c)) || 0;
    const change = moved(c, place);
    const row = el('div', { class: `row${change ? ` ${change}` : ''}${c.pitRoad ? ' pit' : ''}`, 'data-car': String(c.car) },
      el('span', { class: 'pos', text: place || '' }),
      el('span', { class: 'badge', text: c.class || '' }), el('span', { class: 'number', text: c.number }),
      el('span', { class: 'name', text: c.last || c.name }),
      el('span', { class: 'gap', text: c.pitRoad ? 'PIT' : first ? 'Leader' : cls ? gap(c.classGapToLeader, c.classLapsToLeader) : gap(c.gapToLeader, c.lapsToLeader) }));
    return withClass(row, c);
  }));
}

// The live timing rows: position, position in class, number, driver, class (its colour as a
// stripe), laps, last and best lap, gap and interval (to the class's leader and car ahead when
// one class is shown), pit status, the times of the current lap's lines.
export function timingRows(state, tbody, rows = Infinity, cls = '') {
  const cars = ofClass(state, cls).slice(0, rows);
  const best = sessionBest(cars);
  // In a race every car has a place: one the results, the live order and the grid give none
  // (no qualifying time) starts behind them.
  const race = !!(state.timing.session && state.timing.session.type === 'Race');
  tbody.replaceChildren(...cars.map((c, i) => {
    const splits = (state.splits.get(c.car) || []).map((s) => s.line).join(' ');
    const first = cls ? i === 0 : shownPosition(c) === 1;
    const place = shownPosition(c) || (race && !cls ? i + 1 : '');
    return el('tr', { 'data-car': String(c.car), class: c.pitRoad ? 'pit' : '' },
      el('td', { text: place }), el('td', { text: c.classPosition || '' }),
      el('td', { class: 'number', text: c.number }),
      el('td', { text: c.name }), withClass(el('td', { class: 'cls', text: c.class }), c), el('td', { text: c.laps }),
      el('td', { text: lapTime(c.lastLap) }),
      el('td', { class: best && best.car === c.car ? 'best' : '', text: lapTime(c.bestLap) }),
      el('td', { text: first ? '' : cls ? gap(c.classGapToLeader, c.classLapsToLeader) : gap(c.gapToLeader, c.lapsToLeader) }),
      el('td', { text: first ? '' : cls ? gap(c.classGapToNext, c.classLapsToNext) : gap(c.gapToNext, c.lapsToNext) }),
      el('td', { text: c.pitRoad ? 'PIT' : '' }), el('td', { class: 'lines', text: splits }));
  }));
}

// The track map: the lap as a ring, run clockwise from start/finish (drawn bold, labelled, an
// arrow showing the way); the timing lines marked and named on hover; pit lane a dashed ring
// inside, where the cars on pit road are; the pace car apart, outside. Each car a dot in its
// class colour; its number beside it, outward, in the first of four rings of labels where it
// overlaps no label placed before it, the leader's first and the rest in race order (a number
// with no room left is not drawn: its dot still is). The leader and a chosen car highlighted.
export function drawMap(svg, state, chosen, cls = '') {
  const ns = 'http://www.w3.org/2000/svg';
  const make = (tag, attrs, text) => {
    const e = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const R = 72; // (the outermost ring of labels inside the map's 110)
  // The track: its imported shape (points at equal steps of the lap fraction in a unit
  // square), else a ring. at(f, r): the place at lap fraction f, r - R out from the track's
  // line (the pit lane inside it, the labels outside).
  const shape = Array.isArray(state.shape) && state.shape.length >= 3 ? state.shape : null;
  let at;
  if (shape) {
    const S = 2 * (R + 4); // (the square's side in the map's units)
    const n = shape.length;
    const p = (f) => {
      const x = (((f % 1) + 1) % 1) * n, i = Math.floor(x) % n, t = x - Math.floor(x), j = (i + 1) % n;
      return [(shape[i][0] + t * (shape[j][0] - shape[i][0]) - 0.5) * S, (shape[i][1] + t * (shape[j][1] - shape[i][1]) - 0.5) * S];
    };
    // Outward: to the left of the way round for a track drawn anticlockwise on the screen,
    // to the right for one drawn clockwise.
    let area = 0;
    for (let i = 0; i < n; i++) {
      const [x1, y1] = shape[i], [x2, y2] = shape[(i + 1) % n];
      area += x1 * y2 - x2 * y1;
    }
    const side = area > 0 ? -1 : 1;
    at = (f, r) => {
      const [x, y] = p(f), [ax, ay] = p(f - 0.002), [bx, by] = p(f + 0.002);
      const tx = bx - ax, ty = by - ay, len = Math.hypot(tx, ty) || 1;
      const off = r - R;
      return [x - side * (ty / len) * off, y + side * (tx / len) * off];
    };
  } else {
    at = (f, r) => [r * Math.sin(2 * Math.PI * f), -r * Math.cos(2 * Math.PI * f)];
  }
  const pathOf = (r, from = 0, to = 1, steps = 200) => {
    let d = '';
    for (let k = 0; k <= steps; k++) {
      const [x, y] = at(from + ((to - from) * k) / steps, r);
      d += `${k ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)}`;
    }
    return d + (to - from >= 1 ? 'Z' : '');
  };
  const parts = shape
    ? [make('path', { d: pathOf(R), class: 'ring shape' }), make('path', { d: pathOf(R - 14), class: 'pitlane' })]
    : [make('circle', { r: R, class: 'ring' }), make('circle', { r: R - 14, class: 'pitlane' })];
  const lines = (state.timing.track && state.timing.track.lines) || [];
  for (const [i, l] of lines.entries()) {
    const sf = i === 0;
    const [x1, y1] = at(l.fraction, R - (sf ? 9 : 6));
    const [x2, y2] = at(l.fraction, R + (sf ? 9 : 6));
    const line = make('line', { x1, y1, x2, y2, class: sf ? 'timeline start' : 'timeline' });
    line.append(make('title', {}, l.name));
    parts.push(line);
  }
  // Start/finish, named, and the way round.
  const [lx, ly] = at(0, R - 22);
  parts.push(make('text', { x: lx, y: ly, class: 'sflabel' }, 'S/F'));
  parts.push(make('path', { d: pathOf(R + 18, 0.03, 0.07, 8), class: 'direction', 'marker-end': 'url(#arrow)' }));
  const defs = make('defs', {});
  const marker = make('marker', { id: 'arrow', viewBox: '0 0 10 10', refX: 5, refY: 5, markerWidth: 4, markerHeight: 4, orient: 'auto' });
  marker.append(make('path', { d: 'M0 0 L10 5 L0 10 z', class: 'arrowhead' }));
  defs.append(marker);
  parts.unshift(defs);
  // The cars: the race order first, so that the leader's label goes first; the rest after.
  const ordered = state.ordered();
  const rank = new Map(ordered.map((c, i) => [c.car, i]));
  const cars = [...state.cars.values()].filter((c) => !cls || c.service || c.class === cls)
    .sort((a, b) => (rank.has(a.car) ? rank.get(a.car) : 1e9) - (rank.has(b.car) ? rank.get(b.car) : 1e9));
  const leader = ordered[0];
  const placed = []; // labels so far: { x, y, w }
  const dots = [], labels = [];
  for (const c of cars) {
    const f = c.lapFraction || 0;
    const r = c.service ? R + 12 : c.pitRoad ? R - 14 : R;
    const [x, y] = at(f, r);
    const g = make('g', {
      class: `car${c.pitRoad ? ' pit' : ''}${leader && leader.car === c.car ? ' leader' : ''}` +
        `${String(chosen) === String(c.car) ? ' chosen' : ''}${c.service ? ' service' : ''}`,
      'data-car': String(c.car), transform: `translate(${x.toFixed(1)} ${y.toFixed(1)})` });
    if (!c.service) withClass(g, c);
    g.append(make('circle', { r: c.service ? 3 : 4 }));
    g.append(make('title', {}, `#${c.number} ${c.name || ''}`));
    dots.push(g);
    // The number's place: outward of the dot (inward for the pit lane), ring by ring.
    const label = c.service ? 'PC' : String(c.number);
    const w = 5 + 3.8 * label.length, h = 7.5; // (the number's box at 6 px, its outline and a margin)
    for (let tier = 0; tier < 4; tier++) {
      const lr = c.service ? R + 22 + tier * 7 : c.pitRoad ? R - 24 - tier * 7 : R + 11 + tier * 7;
      const [tx, ty] = at(f, lr);
      if (placed.some((p) => Math.abs(p.x - tx) < (p.w + w) / 2 && Math.abs(p.y - ty) < h)) continue;
      placed.push({ x: tx, y: ty, w });
      labels.push(make('text', { x: tx.toFixed(1), y: ty.toFixed(1), class: `carlabel${c.service ? ' service' : ''}`,
        'data-car': String(c.car) }, label));
      break;
    }
  }
  svg.replaceChildren(...parts, ...dots, ...labels);
}

// What an event of race control's log says beyond its kind, as its row shows it.
export function eventDetails(e) {
  const s = (v) => `${v.toFixed(1)} s`;
  const lasting = e.open ? ' so far' : '';
  switch (e.kind) {
    case 'offTrack': case 'stopped': case 'slow': return s(e.value) + lasting;
    case 'tow': return `${s(e.value)} out of the world`;
    case 'pitStop': {
      const stall = e.pit.stallIn !== null && e.pit.stallOut !== null ? `, stall ${s(e.pit.stallOut - e.pit.stallIn)}` : '';
      return e.open ? `in the pits (stop ${e.total})` : `lane ${s(e.value)}${stall} (stop ${e.total})`;
    }
    case 'carFlag': return e.open ? `${e.what} shown` : `${e.what}, ${s(e.value)}`;
    case 'sessionFlag': case 'driverChange': return `${e.previous} → ${e.what}`;
    case 'incidents': return `+${e.value}x, ${e.total}x in all`;
    case 'sessionBest': case 'classBest': return lapTime(e.value);
    case 'leadChange': return `#${e.what} leads, from #${e.previous}`;
    default: return '';
  }
}

// The gap chart's data: for each car (of `cars`, each with its lap chart in `laps`, car ->
// [lap, position, gap, time] rows), the time behind the first car to complete each lap, and
// the laps it was down then (the leader's laps at that time less the car's).
export function gapData(cars, laps) {
  // The session time at which the first car completed each lap.
  const first = new Map();
  for (const c of cars) for (const l of laps.get(c.car)) {
    if (l[3] === null || l[3] === undefined) continue;
    if (!first.has(l[0]) || l[3] < first.get(l[0])) first.set(l[0], l[3]);
  }
  const led = [...first.entries()].sort((a, b) => a[0] - b[0]);
  // Laps the leader had completed at a time.
  const leaderLapsAt = (t) => { let n = 0; for (const [lap, at] of led) if (at <= t) n = lap; return n; };
  return cars.map((c) => {
    const by = new Map(laps.get(c.car).map((l) => [l[0], l]));
    return { gaps: (n) => { const l = by.get(n); return l && l[3] != null && first.has(n) ? l[3] - first.get(n) : null; },
      down: (n) => { const l = by.get(n); return l && l[3] != null ? Math.max(0, leaderLapsAt(l[3]) - n) : 0; } };
  });
}
