// The operator's console: everything the window shows and does, and the views beyond it
// (live timing, the track map, the lap chart and gaps, the crossing log).
import { connect, ConsoleState } from './connection.js';
import { classColour, drawMap, el, eventDetails, gapData, lapTime, timingRows } from './views.js';

const state = new ConsoleState();
const $ = (id) => document.getElementById(id);
// An element the page lacks (an older page, a caption Pitwire added since) is skipped with one
// warning, and the rest is drawn.
const missing = new Set();
function warnMissing(what) {
  if (missing.has(what)) return;
  missing.add(what);
  console.warn(`Pitwire console: no element ${what} on this page; skipped.`);
}
function setText(id, text) {
  const e = $(id);
  if (e) e.textContent = text;
  else warnMissing(`#${id}`);
}
let link = null;
let drawn = false;

// ---- Tabs
for (const b of document.querySelectorAll('#tabs button')) {
  b.addEventListener('click', () => {
    for (const x of document.querySelectorAll('#tabs button')) x.classList.toggle('active', x === b);
    for (const s of document.querySelectorAll('.tab')) s.classList.toggle('active', s.id === `tab-${b.dataset.tab}`);
    if (b.dataset.tab === 'charts') drawCharts(true);
    redraw();
  });
}
// A phone's narrow layout shows the controls only when asked.
$('showControls').addEventListener('click', () => {
  const on = document.body.classList.toggle('controls-shown');
  $('showControls').setAttribute('aria-expanded', String(on));
});

// ---- Commands, as Pitwire lists them: a button each in its place (the window's name for it
// as its id); the status bar's rate panels give theirs on a double-click.
function buildCommands() {
  for (const box of document.querySelectorAll('.commands')) box.replaceChildren();
  for (const c of state.commands) {
    const send = () => link.send({ type: 'command', name: c.name });
    if (c.place === 'status') {
      for (const p of document.querySelectorAll('#status [data-rates]')) {
        p.title = `Double-click: ${c.caption.toLowerCase()}`;
        p.ondblclick = send;
      }
      continue;
    }
    const box = document.querySelector(`.commands[data-place="${c.place}"]`);
    if (!box) continue;
    const b = el('button', { id: c.button, 'data-command': c.name, text: c.caption });
    if (c.place === 'header') b.classList.add('big');
    b.addEventListener('click', send);
    box.append(b);
  }
}

function showNotice(text) {
  const n = $('notice');
  n.textContent = text;
  n.hidden = false;
  clearTimeout(showNotice.timer);
  showNotice.timer = setTimeout(() => { n.hidden = true; }, 8000);
}

// ---- The controls, made from the program's control table.
function buildControls() {
  const feeds = new Set(state.state.feeds.flatMap((f) => [f.switch, f.portEdit]));
  const settings = $('settingsControls');
  const track = $('trackControls');
  settings.replaceChildren();
  track.replaceChildren();
  for (const row of state.schema) {
    if (row.place === 'hidden' || row.place === 'grid' || feeds.has(row.id)) continue;
    const parent = row.place === 'track' ? track : settings;
    parent.append(controlFor(row));
  }
  const box = $('feeds');
  box.replaceChildren(...state.state.feeds.map((f) => el('div', { class: 'feed', 'data-feed': f.name },
    controlFor({ id: f.switch, kind: 'switch', caption: f.caption }, f.name),
    controlFor({ id: f.portEdit, kind: 'text', caption: '', port: true }),
    el('span', { class: 'clients', text: '' }))));
  for (const input of document.querySelectorAll('input[data-control]')) bindControl(input);
}

function controlFor(row, name) {
  const input = el('input', { 'data-control': row.id, id: `control-${row.id}`, title: row.help || '' });
  if (row.kind === 'switch') {
    input.type = 'checkbox';
    return el('label', { class: 'switch' }, input, el('span', { class: name ? 'caption' : '', text: row.caption }));
  }
  input.type = 'text';
  if (row.port) input.inputMode = 'numeric';
  return el('label', { class: 'edit' }, el('span', { text: row.caption }), input);
}

// What this page set and Pitwire has not shown back yet: drawn as set meanwhile, so that a
// draw from an older picture does not undo the click (for at most two seconds, after which
// what Pitwire shows holds: a feed that could not listen, say, stays off).
const pending = new Map();
function bindControl(input) {
  if (input.dataset.bound) return;
  input.dataset.bound = '1';
  const id = input.dataset.control;
  input.addEventListener('change', () => {
    const value = input.type === 'checkbox' ? input.checked : input.value;
    pending.set(id, { value, until: Date.now() + 2000 });
    link.send({ type: 'set', id, value });
  });
}

function shownValue(id) {
  const p = pending.get(id);
  const v = state.controls[id];
  if (p && (p.value === v || Date.now() > p.until)) pending.delete(id);
  return pending.has(id) ? p.value : v;
}

function showControls() {
  for (const input of document.querySelectorAll('input[data-control]')) {
    const v = shownValue(input.dataset.control);
    if (v === undefined) continue;
    if (input.type === 'checkbox') input.checked = v;
    else if (document.activeElement !== input) input.value = v; // a field being typed in keeps what is typed
    const operator = state.role === 'operator';
    input.disabled = !operator || (input.dataset.control === 'edtTimeLines' && !state.state.timeLinesEditable);
  }
  for (const b of document.querySelectorAll('button[data-command]')) b.disabled = state.role !== 'operator';
  $('btnImportTrack').disabled = $('trackFile').disabled = state.role !== 'operator';
  const shape = state.shape ? `imported, ${state.shape.length} points` : 'none (the map draws a ring)';
  setText('trackShapeState', shape);
}

// An operator's disk telemetry file of a lap: sent whole; Pitwire says what came of it.
function importTrack() {
  const file = $('trackFile').files[0];
  if (!file) return showNotice('Choose a disk telemetry file (.ibt) of a lap first.');
  const key = new URLSearchParams(location.search).get('key');
  showNotice(`Sending ${file.name} (${(file.size / 1048576).toFixed(1)} MB) ...`);
  fetch(`/api/track${key ? `?key=${encodeURIComponent(key)}` : ''}`, { method: 'POST', body: file })
    .then((r) => r.json().catch(() => ({ message: `The console answered ${r.status}.` })))
    .then((d) => showNotice(d.message))
    .catch((e) => showNotice(`The file did not reach Pitwire (${e.message}).`));
}

// ---- What the engine shows
// The input's counts as the status line says them; nothing while no input runs.
function inputFigures(s) {
  const i = s.input;
  if (!s.inputRunning || !i) return '';
  const pacing = i.pacing === 'signal' ? "on the simulator's signal" : `polling every ${i.pollMs} ms`;
  return `Input ${pacing}: ${i.ticksRead} ticks read, ${i.ticksSkipped} skipped, ${i.lateWakes} late wakes`;
}

function showState() {
  const s = state.state;
  if ($('btnConnect')) $('btnConnect').textContent = s.button;
  for (const [id, text] of Object.entries(s.captions)) setText(id, text);
  // The flag as a badge in its colour (the heartbeat's letter), blinking while it waves.
  const flag = $('labFlag');
  if (flag) {
    const status = (state.timing.clock && state.timing.clock.trackStatus) || '';
    flag.dataset.flag = status === 'G' && /White/.test(flag.textContent) ? 'W' : status;
    flag.classList.toggle('waving', /Waving/.test(flag.textContent));
  }
  s.statusPanels.forEach((t, i) => setText(`statusPanel${i}`, t));
  setText('inputFigures', inputFigures(s));
  for (const f of s.feeds) {
    const row = document.querySelector(`.feed[data-feed="${f.name}"]`);
    if (!row) continue;
    row.querySelector('.caption').textContent = f.caption;
    const closed = f.closedForNotReading ? `, ${f.closedForNotReading} closed for not reading` : '';
    row.querySelector('.clients').textContent = (f.listening ? `listening on ${f.port}, ${f.clients} connected`
      : f.offBecause ? `off: ${f.offBecause}; trying again every 5 s` : 'off') + closed;
  }
  setText('brokerState', s.broker.state);
  setText('consoleState', s.console);
}

function showGrid() {
  const t = $('grid');
  t.replaceChildren(...state.grid.map((row, r) => el('tr', {}, ...row.map((text, c) =>
    el(r === 0 || c === 0 ? 'th' : 'td', { text }))))); // row 0 and column 0 are the fixed ones
}

function showDebug() {
  $('debug').textContent = state.debug.slice().reverse().join('\n'); // newest first, as the window shows it
}

// A select's choices: values, or [value, label] pairs; '' first, for none.
function options(select, values, none = 'all') {
  const now = select.value;
  const want = [['', none], ...values.map((v) => (Array.isArray(v) ? v : [v, v]))];
  if (select.options.length === want.length && [...select.options].every((o, i) => o.value === want[i][0] && o.text === want[i][1])) return;
  select.replaceChildren(...want.map(([value, text]) => el('option', { value, text })));
  select.value = now;
}

function showCrossings() {
  const car = $('filterCar').value, line = $('filterLine').value;
  options($('filterCar'), [...new Set(state.crossings.map((x) => x.number))].sort());
  options($('filterLine'), [...new Set(state.crossings.map((x) => x.line))].sort());
  const rows = state.crossings.filter((x) => (!car || x.number === car) && (!line || x.line === line)).slice(-300).reverse();
  $('crossings').tBodies[0].replaceChildren(...rows.map((x) => el('tr', {},
    el('td', { text: x.time.toFixed(3) }), el('td', { text: x.number }), el('td', { text: x.line }),
    el('td', { text: lapTime(x.lapTime) }), el('td', { text: x.pitRoad ? 'yes' : '' }))));
}

// ---- Race control's log: newest first, filtered by car, kind and class; a summary per car;
// an operator marks an event reviewed and notes it. A row is kept while its event is the
// same version, so a note being typed is not swept away by the next update.
const eventRows = new Map(); // id -> { version, tr }
function eventRow(e) {
  const kept = eventRows.get(e.id);
  // (A row being typed in waits: it shows the event's news once it loses the focus.)
  if (kept && (kept.version === e.version || kept.tr.contains(document.activeElement))) return kept.tr;
  const operator = state.role === 'operator';
  const reviewed = el('input', { type: 'checkbox' });
  reviewed.checked = e.reviewed;
  reviewed.disabled = !operator;
  reviewed.addEventListener('change', () => link.send({ type: 'annotate', id: e.id, reviewed: reviewed.checked }));
  const note = el('input', { type: 'text', value: e.note, placeholder: operator ? 'note' : '' });
  note.disabled = !operator;
  note.addEventListener('change', () => link.send({ type: 'annotate', id: e.id, note: note.value }));
  const tr = el('tr', { 'data-event': e.id, 'data-kind': e.kind },
    el('td', { text: e.time === null ? '' : e.time.toFixed(1) }), el('td', { text: e.car === null ? '' : String(e.lap) }),
    el('td', { text: e.car === null ? '' : e.number }), el('td', { text: e.driver || '' }), el('td', { text: e.class || '' }),
    el('td', { text: e.caption }), el('td', { text: eventDetails(e) }), el('td', {}, reviewed), el('td', {}, note));
  if (kept) kept.tr.replaceWith(tr);
  eventRows.set(e.id, { version: e.version, tr });
  return tr;
}

function showEvents() {
  const all = [...state.events.values()];
  const car = $('eventCar').value, kind = $('eventKind').value, cls = $('eventClass').value;
  options($('eventCar'), [...new Set(all.filter((e) => e.car !== null).map((e) => e.number))].sort((a, b) => a.localeCompare(b, undefined, { numeric: true })));
  options($('eventKind'), [...new Map(all.map((e) => [e.kind, e.caption])).entries()].sort());
  options($('eventClass'), [...new Set(all.filter((e) => e.class).map((e) => e.class))].sort());
  const shown = all.filter((e) => (!car || e.number === car) && (!kind || e.kind === kind) && (!cls || e.class === cls))
    .sort((a, b) => b.time - a.time || b.id - a.id).slice(0, 500);
  const body = $('events').tBodies[0];
  const rows = shown.map(eventRow);
  if (rows.length !== body.rows.length || rows.some((r, i) => body.rows[i] !== r)) body.replaceChildren(...rows);
  // Per car: incidents (the last count), off tracks, stops, pit stops and flags.
  const per = new Map();
  for (const e of all) {
    if (e.car === null || (cls && e.class !== cls)) continue;
    const c = per.get(e.car) || { number: e.number, driver: e.driver, class: e.class, incidents: 0, off: 0, stops: 0, pits: 0, flags: 0 };
    c.driver = e.driver;
    if (e.kind === 'incidents') c.incidents = Math.max(c.incidents, e.total);
    if (e.kind === 'offTrack') c.off++;
    if (e.kind === 'stopped') c.stops++;
    if (e.kind === 'pitStop') c.pits++;
    if (e.kind === 'carFlag') c.flags++;
    per.set(e.car, c);
  }
  const cars = [...per.values()].filter((c) => c.incidents || c.off || c.stops || c.pits || c.flags)
    .sort((a, b) => a.number.localeCompare(b.number, undefined, { numeric: true }));
  $('eventSummary').tBodies[0].replaceChildren(...cars.map((c) => el('tr', {},
    el('td', { text: c.number }), el('td', { text: c.driver }), el('td', { text: c.class }),
    el('td', { text: String(c.incidents) }), el('td', { text: String(c.off) }), el('td', { text: String(c.stops) }),
    el('td', { text: String(c.pits) }), el('td', { text: String(c.flags) }))));
}

// ---- The classification, overall or by class, with the penalties; an operator gives and
// withdraws penalties.
function behind(g) { return g === null ? '' : g.laps ? `${g.laps} L` : `+${g.seconds.toFixed(3)}`; }
function penaltyText(p) {
  const amount = p.kind === 'time' ? ` ${p.seconds} s` : p.kind === 'laps' || p.kind === 'positions' ? ` ${p.count}` : '';
  return `${p.kind}${amount}`;
}
function showResults() {
  const r = state.results;
  const cls = $('resultsClass').value;
  options($('resultsClass'), [...new Set(r.rows.map((x) => x.class).filter(Boolean))].sort(), 'overall');
  const rows = r.rows.filter((x) => !cls || x.class === cls);
  $('classification').tBodies[0].replaceChildren(...rows.map((x) => {
    const pen = [];
    if (x.penalties.seconds) pen.push(`+${x.penalties.seconds} s`);
    if (x.penalties.laps) pen.push(`-${x.penalties.laps} L`);
    if (x.penalties.positions) pen.push(`-${x.penalties.positions} P`);
    if (x.penalties.toServe) pen.push(`${x.penalties.toServe} to serve`);
    return el('tr', { 'data-car': x.car },
      el('td', { text: String(cls ? x.classPosition : x.position) }), el('td', { text: String(x.classPosition) }),
      el('td', { text: x.number }), el('td', { text: x.driver }), el('td', { text: x.class }), el('td', { text: String(x.laps) }),
      el('td', { text: r.kind === 'race' ? (x.totalTime === null ? '' : x.totalTime.toFixed(3)) : lapTime(x.bestLap) }),
      el('td', { text: behind(cls ? x.classGap : x.gap) }), el('td', { text: behind(x.interval) }),
      el('td', { text: lapTime(x.bestLap) }), el('td', { text: String(x.pitStops) }), el('td', { text: String(x.incidents) }),
      el('td', { text: x.outReason ? `${x.status} (${x.outReason})` : x.status }), el('td', { text: pen.join(', ') }));
  }));
  options($('penaltyCar'), r.rows.map((x) => [String(x.car), `#${x.number} ${x.driver}`]), 'car');
  const number = new Map(r.rows.map((x) => [x.car, x.number]));
  const operator = state.role === 'operator';
  $('penalties').tBodies[0].replaceChildren(...r.penalties.slice().reverse().map((p) => {
    const withdraw = el('button', { type: 'button', text: 'Withdraw', 'data-penalty': p.id });
    withdraw.disabled = !operator || p.withdrawn;
    withdraw.addEventListener('click', () => link.send({ type: 'withdrawPenalty', id: p.id }));
    return el('tr', {}, el('td', { text: number.get(p.car) || String(p.car) }), el('td', { text: penaltyText(p) }),
      el('td', { text: p.reason }), el('td', { text: p.steward }),
      el('td', { text: p.withdrawn ? 'withdrawn' : p.served ? 'served' : '' }), el('td', {}, withdraw));
  }));
  $('penaltyGive').disabled = !operator;
  // Final or not; a timed race's laps to go as the leader's pace foretells them.
  const g = r.lapsToGo;
  let st = r.final ? 'final' : 'provisional';
  if (g && g.whiteFlagLap) st += ` · white flag: lap ${g.whiteFlagLap} is the last`;
  else if (g && g.projectedLaps) st += ` · laps to go: ${g.lapsToGo} (${g.projectedLaps} projected)`;
  $('resultsState').textContent = st;
  // Each final session's files, for download (the page's key carried along).
  const key = new URLSearchParams(location.search).get('key');
  const withKey = (href) => (key ? `${href}?key=${encodeURIComponent(key)}` : href);
  const files = [['json', 'JSON'], ['csv', 'CSV'], ['html', 'Page'], ['laps', 'Laps'], ['racecontrol', 'Race control log']];
  const finals = r.finals || [];
  $('finals').replaceChildren(...(finals.length ? finals.map((f) => el('li', { 'data-session': f.number },
    el('span', { text: `${f.type || 'Session'} ${f.number} (${f.name}): ` }),
    ...files.flatMap(([k, caption], i) => [i ? ' · ' : '', el('a', { href: withKey(f.files[k]), download: '', text: caption })])))
    : [el('li', { text: 'No session has ended yet.' })]));
}
$('penaltyForm').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const kind = $('penaltyKind').value, amount = Number($('penaltyAmount').value);
  if ($('penaltyCar').value === '') return showNotice('Choose the car first.');
  link.send({ type: 'penalty', car: Number($('penaltyCar').value), kind,
    seconds: kind === 'time' ? amount : 0, count: kind === 'laps' || kind === 'positions' ? Math.round(amount) : 0,
    reason: $('penaltyReason').value, steward: $('penaltySteward').value });
});
$('resultsClass').addEventListener('change', showResults);

// ---- Charts (uPlot): position by lap, and the time gap to the leader by lap: how long after
// the first car to complete a lap the car completed it, so that a lapped car's line goes on
// rising (its laps down shown on hover). A car's colour is its class's, the chosen car drawn
// bold; a car is named on hover. The charts are made once and given new data after.
let charts = null;
let chartCars = '';
let hover = null; // the name and value of the car under the cursor
function carColour(c) { return classColour(c); }
function drawCharts(force) {
  if (!$('tab-charts').classList.contains('active') && !force) return;
  const cars = state.ordered().filter((c) => state.laps.has(c.car));
  const maxLap = Math.max(0, ...cars.flatMap((c) => state.laps.get(c.car).map((l) => l[0])));
  const laps = Array.from({ length: maxLap }, (_, i) => i + 1);
  const positions = cars.map((c) => {
    const by = new Map(state.laps.get(c.car).map((l) => [l[0], l[1]]));
    return laps.map((n) => (by.has(n) ? by.get(n) : null));
  });
  const gd = gapData(cars, state.laps);
  const gaps = gd.map((g) => laps.map((n) => g.gaps(n)));
  const chosen = $('mapCar').value;
  const key = cars.map((c) => `${c.car}:${c.classIndex}`).join(',') + `|${chosen}`;
  if (charts && key === chartCars) {
    charts[0].setData([laps, ...positions]);
    charts[1].setData([laps, ...gaps]);
    return;
  }
  if (charts) for (const c of charts) c.destroy();
  $('lapChart').replaceChildren();
  $('gapPlot').replaceChildren();
  charts = null;
  chartCars = key;
  if (!laps.length) return;
  const width = Math.max(300, $('tab-charts').clientWidth - 20);
  if (!hover) {
    hover = el('div', { class: 'chart-hover' });
    $('tab-charts').prepend(hover);
  }
  const whole = [1, 2, 5, 10, 20, 50, 100, 200, 500]; // laps and positions: whole numbers
  const make = (target, values, label, invert, shown) => new uPlot({
    width, height: 300, legend: { show: false },
    cursor: { focus: { prox: 16 } }, focus: { alpha: 0.25 },
    scales: { x: { time: false }, y: { dir: invert ? -1 : 1 } },
    series: [{ label: 'lap' }, ...cars.map((c, i) => ({
      label: `#${c.number}`, stroke: carColour(c), width: String(c.car) === chosen ? 3.5 : 1.25, spanGaps: false }))],
    // Whole laps on the lap axis.
    axes: [{ incrs: whole, values: (u, v) => v.map((x) => String(x)) },
      invert ? { label, incrs: whole, values: (u, v) => v.map((x) => String(x)) } : { label }],
    hooks: { setSeries: [(u, i) => { hover.textContent = i ? shown(i - 1, u.cursor.idx) : ''; }],
      setCursor: [(u) => { const i = u.series.findIndex((x, k) => k > 0 && x._focus); if (i > 0) hover.textContent = shown(i - 1, u.cursor.idx); }] },
  }, [laps, ...values], target);
  const lapAt = (idx) => (idx === null || idx === undefined ? null : laps[idx]);
  charts = [
    make($('lapChart'), positions, 'position', true, (k, idx) => `#${cars[k].number} ${cars[k].name}` +
      (lapAt(idx) && positions[k][idx] ? `: P${positions[k][idx]} on lap ${lapAt(idx)}` : '')),
    make($('gapPlot'), gaps, 's behind', false, (k, idx) => {
      const n = lapAt(idx);
      const g = n ? gaps[k][idx] : null;
      const down = n ? gd[k].down(n) : 0;
      return `#${cars[k].number} ${cars[k].name}` + (g !== null ? `: +${g.toFixed(1)} s on lap ${n}${down ? `, ${down} lap${down > 1 ? 's' : ''} down` : ''}` : '');
    }),
  ];
}

function showTiming() {
  const cls = $('timingClass').value;
  options($('timingClass'), [...new Set(state.ordered().map((c) => c.class).filter(Boolean))].sort());
  timingRows(state, $('timing').tBodies[0], Infinity, cls);
  const chosen = $('mapCar').value;
  options($('mapCar'), state.ordered().map((c) => [String(c.car), `#${c.number} ${c.name}`]), 'none');
  drawMap($('map'), state, chosen, cls);
}

// What each tab draws; only the tab in view is drawn (the header, the footer and the controls'
// states always), and a tab is drawn whole when it comes into view.
const views = { timing: showTiming, results: showGrid, classification: showResults, crossings: showCrossings,
  racecontrol: showEvents, debug: showDebug };
function activeTab() {
  const b = document.querySelector('#tabs button.active');
  return b ? b.dataset.tab : 'timing';
}
// One part of the page that fails (an element it lacks) leaves the others drawn.
function safely(name, part) {
  try {
    part();
  } catch (e) {
    warnMissing(`for ${name} (${e.message})`);
  }
}
function draw() {
  drawn = false;
  safely('the header', showState);
  safely('the controls', showControls);
  const tab = activeTab();
  if (views[tab]) safely(`the ${tab} tab`, views[tab]);
}

function redraw() {
  if (drawn) return;
  drawn = true;
  requestAnimationFrame(draw);
}

// ---- Questions, refusals, notices
function ask(m) {
  const d = $('question');
  $('questionText').textContent = m.text;
  d.onclose = () => link.send({ type: 'answer', id: m.id, yes: d.returnValue === 'yes' });
  d.returnValue = '';
  d.showModal();
}

link = connect((m) => {
  if (m.type === 'snapshot') {
    eventRows.clear();
    state.snapshot(m);
    buildCommands();
    buildControls();
    document.body.dataset.role = m.role;
  } else if (m.type === 'update') {
    state.update(m);
    if (m.laps) drawCharts(false);
  } else if (m.type === 'question') {
    ask(m);
  } else if (m.type === 'refused' || m.type === 'notice') {
    showNotice(m.message || m.text);
  }
  const imported = m.type === 'notice' && String(m.text || '').startsWith('Track shape of');
  state.loadShape(redraw, imported);
  document.body.dataset.ready = '1';
  redraw();
}, (status) => {
  $('connection').textContent = status;
  document.body.dataset.connection = status;
});
$('filterCar').addEventListener('change', showCrossings);
$('filterLine').addEventListener('change', showCrossings);
for (const id of ['eventCar', 'eventKind', 'eventClass']) $(id).addEventListener('change', showEvents);
$('mapCar').addEventListener('change', () => { showTiming(); drawCharts(false); });
$('timingClass').addEventListener('change', showTiming);
$('btnImportTrack').addEventListener('click', importTrack);
