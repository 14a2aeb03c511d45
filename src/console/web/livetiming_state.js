// What a spectator page knows, made from the broker's retained state alone: the session
// (with its timing lines), the heartbeat, each car's entry and standing, and where every car
// is on the lap (state/live). It is the console's own model, so the console's views draw it.
import { ConsoleState } from './connection.js';

export class SpectatorState extends ConsoleState {
  constructor(prefix) {
    super();
    this.prefix = prefix;
    this.timing = {};
    this.competitors = new Map(); // car -> its competitor document
    this.positions = new Map();   // car -> its position document
    this.live = new Map();        // car -> [lap fraction, on pit road]
  }
  // The topics it reads, under the prefix: the retained state, and the crossings for the
  // lines each car has crossed on its current lap.
  topics() {
    return ['session', 'heartbeat', 'live', 'track', 'competitor/+', 'position/+'].map((t) => `${this.prefix}/state/${t}`)
      .concat(`${this.prefix}/events/crossing`);
  }
  crossing(text) {
    let x;
    try {
      x = JSON.parse(text);
    } catch {
      return false;
    }
    if (!x || typeof x !== 'object' || !Number.isInteger(x.car)) return false;
    if (!this.splits.has(x.car) || x.lineIndex === 0) this.splits.set(x.car, []);
    this.splits.get(x.car).push({ line: String(x.line), time: x.time });
    return true;
  }
  // One message; whether it was one of its own. An empty message withdraws what the topic held.
  message(topic, text) {
    if (topic === `${this.prefix}/events/crossing`) return this.crossing(text);
    const head = `${this.prefix}/state/`;
    if (!topic.startsWith(head)) return false;
    const rest = topic.slice(head.length);
    let doc = null;
    if (text.length) {
      try {
        doc = JSON.parse(text);
      } catch {
        return false;
      }
      if (!doc || typeof doc !== 'object') return false;
    }
    if (rest === 'session') {
      if (doc) this.applyTiming({ session: doc, track: doc.track || {} });
    } else if (rest === 'track') {
      // The track's imported outline, drawn instead of the ring.
      this.shape = doc && Array.isArray(doc.points) ? doc.points : null;
    } else if (rest === 'heartbeat') {
      if (doc) this.timing.clock = doc;
    } else if (rest === 'live') {
      if (doc) this.liveTime = doc.sessionTime;
      const was = this.live;
      this.live = new Map(((doc && Array.isArray(doc.cars)) ? doc.cars : []).map(([car, f, pit, service]) => [car, [f, pit, !!service]]));
      // The pace car has no entry of its own: it is on the map from here alone.
      for (const car of new Set([...was.keys(), ...this.live.keys()])) this.rebuild(car);
      this.classGaps();
    } else {
      const m = /^(competitor|position)\/(\d+)$/.exec(rest);
      if (!m) return false;
      const car = Number(m[2]);
      const into = m[1] === 'competitor' ? this.competitors : this.positions;
      if (doc) into.set(car, doc);
      else into.delete(car);
      this.rebuild(car);
      this.classGaps();
    }
    return true;
  }
  // A car is in the field while its entry is retained; its standing and place join it.
  rebuild(car) {
    const [lapFraction, pitRoad, service] = this.live.get(car) || [0, false, false];
    const entry = this.competitors.get(car) || (service ? { number: '', name: 'Pace car', service: true } : null);
    if (!entry) this.cars.delete(car);
    else this.cars.set(car, { lapFraction, pitRoad, ...entry, ...(this.positions.get(car) || {}), car });
  }
  // Each class's places, and the gaps to its leader and its car ahead, from the gaps to the
  // overall leader (as the console's own are made).
  classGaps() {
    const byClass = new Map();
    for (const c of this.cars.values()) {
      c.classGapToLeader = c.classGapToNext = 0;
      c.classLapsToLeader = c.classLapsToNext = 0;
      if (!(c.position > 0) || c.service) continue;
      if (!byClass.has(c.class)) byClass.set(c.class, []);
      byClass.get(c.class).push(c);
    }
    const behind = (c, ahead) => {
      const laps = Math.max(0, (c.lapsToLeader || 0) - (ahead.lapsToLeader || 0));
      return [laps > 0 ? 0 : Math.max(0, (c.gapToLeader || 0) - (ahead.gapToLeader || 0)), laps];
    };
    for (const list of byClass.values()) {
      list.sort((a, b) => a.position - b.position);
      list.forEach((c, i) => {
        c.classPosition = i + 1;
        if (i === 0) return;
        [c.classGapToLeader, c.classLapsToLeader] = behind(c, list[0]);
        [c.classGapToNext, c.classLapsToNext] = behind(c, list[i - 1]);
      });
    }
  }
}

// Where the page finds its broker: the query string, over the page's config file
// (livetiming.json beside it), over the defaults: the page's own host, port 9001, WebSockets
// (secure when the page came over HTTPS), topic prefix "pitwire", no login.
export function brokerConfig(search, file = {}, page = { hostname: 'localhost', protocol: 'http:' }) {
  const q = new URLSearchParams(search);
  const given = (v) => v !== undefined && v !== null && v !== '';
  const pick = (k, d) => (given(q.get(k)) ? q.get(k) : given(file[k]) ? String(file[k]) : d);
  const tls = pick('tls', page.protocol === 'https:' ? '1' : '0');
  const secure = tls === '1' || tls === 'true';
  const host = pick('host', page.hostname || 'localhost');
  const port = Number(pick('port', '9001'));
  let path = pick('path', '/');
  if (!path.startsWith('/')) path = `/${path}`;
  const url = pick('broker', `${secure ? 'wss' : 'ws'}://${host.includes(':') && !host.startsWith('[') ? `[${host}]` : host}:${port}${path}`);
  return { url, prefix: pick('prefix', 'pitwire'), user: pick('user', ''), password: pick('password', '') };
}
