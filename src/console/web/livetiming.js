// The spectator page: live timing, the tower and the track map of the race, from an MQTT
// broker over WebSockets (the broker carries the fan-out: any number of spectators cost
// Pitwire nothing). Everything it shows is the broker's retained state, so a spectator who
// arrives late sees the whole field at once. Where the broker is: the query string (host,
// port, path, tls, broker for a whole URL, prefix, user and password for a read-only login),
// else livetiming.json beside the page; also class (one class only), car (highlighted on the
// map), rows (the tower's) and theme (dark or light).
import mqtt from './mqtt.esm.js';
import { brokerConfig, SpectatorState } from './livetiming_state.js';
import { drawMap, timingRows, towerHeader, towerRows } from './views.js';

const q = new URLSearchParams(location.search);
const cls = q.get('class') || '';
document.body.classList.add(q.get('theme') === 'light' ? 'light' : 'dark');
const $ = (id) => document.getElementById(id);
let state = null;
let pending = false;

function draw() {
  pending = false;
  towerHeader($('towerHeader'), state);
  towerRows($('towerRows'), state, Number(q.get('rows')) || 10, cls);
  drawMap($('map'), state, q.get('car'), cls);
  // The session time of the places drawn (what a benchmark reads of how far behind it is).
  if (state.liveTime !== undefined) document.body.dataset.liveTime = String(state.liveTime);
  timingRows(state, $('timingRows'), Infinity, cls);
}
function drawSoon() {
  if (!pending) {
    pending = true;
    requestAnimationFrame(draw);
  }
}
function status(text) {
  $('status').textContent = text;
  document.body.dataset.connection = text;
}

async function fileConfig() {
  try {
    const r = await fetch('livetiming.json', { cache: 'no-cache' });
    return r.ok ? await r.json() : {};
  } catch {
    return {};
  }
}

const config = brokerConfig(location.search, await fileConfig(), location);
state = new SpectatorState(config.prefix);
status(`connecting to ${config.url}`);
const client = mqtt.connect(config.url, {
  clientId: `pitwire-spectator-${Math.random().toString(16).slice(2, 10)}`,
  username: config.user || undefined,
  password: config.password || undefined,
  protocolVersion: 4,
  reconnectPeriod: 2000,
  connectTimeout: 10000,
  // Its own timers, not a worker made from a blob, which the page's security policy forbids.
  timerVariant: 'native',
});
client.on('connect', () => {
  status('live');
  client.subscribe(state.topics(), { qos: 0 });
});
client.on('reconnect', () => status(`connecting to ${config.url}`));
client.on('close', () => { if (document.body.dataset.connection === 'live') status('disconnected: trying again'); });
client.on('error', (e) => status(`broker: ${e.message}`));
client.on('message', (topic, payload) => {
  if (state.message(topic, new TextDecoder().decode(payload))) {
    document.body.dataset.ready = '1';
    drawSoon();
  }
});
