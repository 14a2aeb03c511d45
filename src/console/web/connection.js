import { shownPosition } from './views.js';

// The console's WebSocket to Pitwire: the whole picture when it opens, then the changes;
// opened again after a break. Messages are JSON (docs/CONSOLE.md).
export function connect(onMessage, onStatus) {
  let ws = null;
  let wait = 500;
  const key = new URLSearchParams(location.search).get('key');
  // wss: where the page came over HTTPS (behind a proxy that ends TLS).
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}/ws${key ? `?key=${encodeURIComponent(key)}` : ''}`;
  function open() {
    ws = new WebSocket(url);
    ws.onopen = () => { wait = 500; onStatus('connected'); };
    ws.onmessage = (e) => onMessage(JSON.parse(e.data));
    ws.onclose = () => {
      onStatus('disconnected: trying again');
      setTimeout(open, wait);
      wait = Math.min(wait * 2, 8000);
    };
  }
  open();
  return {
    send(message) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
    },
  };
}

// The console's own model of what Pitwire shows, kept from the snapshot and the updates.
export class ConsoleState {
  constructor() {
    this.cars = new Map();
    this.crossings = [];
    this.laps = new Map();
    this.splits = new Map();
    this.grid = [];
    this.debug = [];
    this.events = new Map(); // race control's log: id -> event
    this.shape = null;       // the track's outline, when one was imported (GET /api/track)
    this.shapeOf = undefined; // the track it was asked for
    this.shapeAsked = 0;      // requests made; only the latest one's answer is taken
  }
  // Asks for the track's outline when the track is another than the one last asked for (or
  // again, after an import); then runs done. Answers can come back in another order than
  // asked (one asked at the snapshot, before the session's track was known, may come last),
  // so an answer to any but the latest request is dropped.
  loadShape(done, again = false) {
    const s = this.timing && this.timing.session;
    const track = s && s.track ? `${s.track.name}` : '';
    if (!again && track === this.shapeOf) return;
    this.shapeOf = track;
    const asked = ++this.shapeAsked;
    const key = new URLSearchParams(location.search).get('key');
    fetch(`/api/track${key ? `?key=${encodeURIComponent(key)}` : ''}`)
      .then((r) => (r.ok ? r.json() : null))
      .then((doc) => {
        if (asked !== this.shapeAsked) return;
        this.shape = doc && Array.isArray(doc.points) ? doc.points : null;
        done();
      })
      .catch(() => {});
  }
  snapshot(m) {
    this.role = m.role;
    this.schema = m.schema;
    this.commands = m.commands;
    this.controls = m.controls;
    this.state = m.state;
    this.debug = m.debug;
    this.grid = Array.from({ length: m.grid.rows }, () => Array(m.grid.cols).fill(''));
    for (const [c, r, t] of m.grid.cells) this.grid[r][c] = t;
    this.cars = new Map();
    this.timing = {};
    this.crossings = m.crossings;
    this.session = m.crossings.length ? m.crossings[m.crossings.length - 1].session : undefined;
    this.laps = new Map(Object.entries(m.laps).map(([car, l]) => [Number(car), l]));
    this.splits = new Map(Object.entries(m.splits).map(([car, l]) => [Number(car), l]));
    this.events = new Map((m.events || []).map((e) => [e.id, e]));
    this.results = m.results || { rows: [], penalties: [] };
    this.applyTiming(m.timing);
  }
  update(m) {
    if (m.results) this.results = m.results;
    if (m.events) for (const e of m.events) this.events.set(e.id, e); // a later form of an id replaces it
    if (m.state) this.state = m.state;
    if (m.controls) this.controls = m.controls;
    if (m.debug) this.debug = this.debug.concat(m.debug).slice(-500);
    if (m.grid) for (const [c, r, t] of m.grid) this.grid[r][c] = t;
    if (m.crossings) {
      this.crossings = this.crossings.concat(m.crossings).slice(-2000);
      for (const x of m.crossings) {
        // Another session: the last one's lines and lap chart go (its laps arrive after).
        if (x.session !== undefined && x.session !== this.session) {
          if (this.session !== undefined) { this.splits.clear(); this.laps.clear(); }
          this.session = x.session;
        }
        if (!this.splits.has(x.car) || x.lineIndex === 0) this.splits.set(x.car, []);
        this.splits.get(x.car).push({ line: x.line, time: x.time });
      }
    }
    if (m.laps) for (const { car, lap } of m.laps) {
      if (!this.laps.has(car)) this.laps.set(car, []);
      this.laps.get(car).push(lap);
    }
    if (m.timing) this.applyTiming(m.timing);
  }
  applyTiming(t) {
    if (t.session) {
      // Another session: the last one's lines and lap chart go at once, not at its cars'
      // first crossings.
      const was = this.timing.session;
      if (was && was.run !== t.session.run) { this.splits.clear(); this.laps.clear(); }
      this.timing.session = t.session;
    }
    if (t.track) this.timing.track = t.track;
    if (t.clock) this.timing.clock = t.clock;
    if (t.standings) this.timing.standings = t.standings;
    if (t.cars) for (const c of t.cars) this.cars.set(c.car, c);
    if (t.gone) for (const car of t.gone) this.cars.delete(car);
    if (t.live) for (const [car, fraction, pit] of t.live) {
      const c = this.cars.get(car);
      if (c) { c.lapFraction = fraction; c.pitRoad = pit; }
    }
  }
  // The cars in race order: by the official position; before there is one (the start of a
  // race), by the simulator's live position, then by the grid (qualifying); at last by number,
  // compared as numbers ("9" before "88").
  ordered() {
    const cars = [...this.cars.values()].filter((c) => !c.service);
    return cars.sort((a, b) => (shownPosition(a) || 999) - (shownPosition(b) || 999) ||
      String(a.number).localeCompare(String(b.number), undefined, { numeric: true }));
  }
}
