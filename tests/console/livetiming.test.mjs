// The spectator page in a real browser (Debian's Chromium, headless, driven by
// playwright-core), reading a race from a real Mosquitto over WebSockets: a Pitwire program
// (PROGRAM; with WINE=1 a Windows one under Wine) follows the stand-in (SIM) and publishes to
// the broker; the page, served by the program's console at /spectator and then from its
// folder alone (PAGE_DIR, on a static server of the test's own), shows the whole field,
// each class's places and the track map (the shape imported from the stand-in's lap file), against
// the console's own API. Screenshots go to OUT.
//   PROGRAM=... SIM=... NPM_DIR=... PAGE_DIR=... OUT=... [WINE=1] [CHROMIUM=...] node livetiming.test.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { check, endPrograms, env, fail, finish, getJson, hostPath, launchChromium, log, out, start, waitFor, wine, work }
  from './harness.mjs';

// The page's model of the broker's state, where it needs no page.
{
  const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'console', 'web');
  const { SpectatorState, brokerConfig } = await import(pathToFileURL(path.join(web, 'livetiming_state.js')).href);
  const s = new SpectatorState('pw');
  const send = (t, doc) => s.message(`pw/${t}`, doc === null ? '' : JSON.stringify(doc));
  send('state/competitor/3', { car: 3, number: '7', class: 'GT3' });
  send('state/competitor/4', { car: 4, number: '8', class: 'GT3' });
  send('state/competitor/5', { car: 5, number: '9', class: 'LMP2' });
  send('state/position/3', { car: 3, position: 2, gapToLeader: 4.5, lapsToLeader: 0 });
  send('state/position/4', { car: 4, position: 3, gapToLeader: 0, lapsToLeader: 1 });
  send('state/position/5', { car: 5, position: 1, gapToLeader: 0, lapsToLeader: 0 });
  send('state/live', { cars: [[3, 0.25, false, false], [4, 0.5, true, false], [9, 0.1, false, true], [11, 0.3, false, false]] });
  const c3 = s.cars.get(3), c4 = s.cars.get(4), c5 = s.cars.get(5);
  check(c3.classPosition === 1 && c4.classPosition === 2 && c5.classPosition === 1 && c4.classLapsToLeader === 1 &&
    c3.lapFraction === 0.25 && c4.pitRoad === true && s.ordered().map((c) => c.car).join() === '5,3,4' &&
    s.cars.get(9).service && s.cars.get(9).lapFraction === 0.1 && !s.cars.has(11),
    'the spectator\'s model: each class\'s places from the overall order, lapped cars, the live places, the pace car');
  // A car whose entry is withdrawn (an empty retained message) leaves; a bad message is ignored.
  send('state/competitor/4', null);
  check(!s.cars.has(4) && s.cars.get(3).classPosition === 1 && !s.message('pw/state/position/x', '{}') &&
    !s.message('pw/state/session', '{bad') && !s.message('other/state/session', '{}'),
    'the spectator\'s model: a withdrawn car goes, what is not its own is left');
  const a = brokerConfig('?port=8080&prefix=league', { host: 'mqtt.example.org', port: 9001, user: 'fan' },
    { hostname: 'timing.example.org', protocol: 'https:' });
  const b = brokerConfig('', {}, { hostname: 'timing.example.org', protocol: 'http:' });
  check(a.url === 'wss://mqtt.example.org:8080/' && a.prefix === 'league' && a.user === 'fan' &&
    b.url === 'ws://timing.example.org:9001/' && b.prefix === 'pitwire',
    'the spectator\'s broker: the query string over its file over the page\'s own host');
}

// Mosquitto cannot be told to take any free port (its 0 is a local socket): ports at random
// outside the range the system hands out, tried again on others while they are taken.
function freePortGuess() {
  let low = 32768, high = 60999;
  try { [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number); } catch { /* the usual */ }
  return low > 12000 ? 10000 + Math.floor(Math.random() * (low - 10000)) : high + 1 + Math.floor(Math.random() * (65535 - high));
}
async function startBroker() {
  for (let attempt = 0; attempt < 8; attempt++) {
    const port = freePortGuess();
    let wsPort = freePortGuess();
    while (wsPort === port) wsPort = freePortGuess();
    const conf = path.join(work, 'mosquitto.conf');
    fs.writeFileSync(conf, `per_listener_settings true\nlistener ${port} 127.0.0.1\nallow_anonymous true\n` +
      `listener ${wsPort} 127.0.0.1\nprotocol websockets\nallow_anonymous true\nlog_dest stderr\nlog_type all\n`);
    const mq = start('/usr/sbin/mosquitto', ['-c', conf], `mosquitto${attempt}`, false);
    const up = await waitFor(() => (mq.exited() ? 'ended' : / running/.test(mq.output()) ? 'up' : ''), 'Mosquitto', 10000)
      .catch(() => 'ended');
    if (up === 'up') return { mq, port, wsPort };
    mq.child.kill('SIGTERM');
  }
  throw new Error('Mosquitto would not start');
}

// The spectator folder on a static server of the test's own: nothing of Pitwire behind it.
function staticServer(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dir, name);
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let browser;
let server;
try {
  const { port, wsPort } = await startBroker();
  log(`Mosquitto on ${port}, WebSockets on ${wsPort}`);
  const block = `pw_livetiming_${process.pid}${wine ? '_win' : ''}`;
  const ini = path.join(work, 'pitwire.ini');
  fs.writeFileSync(ini, '[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n' +
    '[Broker]\r\nTopicPrefix=league\r\n');
  // The track's shape, from the stand-in's disk telemetry file of a lap, reaches the pages too.
  const ibt = path.join(work, 'lap.ibt');
  execFileSync(wine ? 'wine' : env.SIM, [...(wine ? [env.SIM] : []), '--write-ibt', hostPath(ibt), '--cars', '4', '--track-length', '0.5'],
    { stdio: 'ignore' });
  start(env.SIM, ['--quiet', '--block-name', block, '--cars', '20', '--speed', '4', '--track-length', '0.5', '--seed', '21'], 'sim');
  const bridge = start(env.PROGRAM, ['--console', '0', '--settings', hostPath(ini), '--logs', hostPath(path.join(work, 'logs')),
    '--block-name', block, '--broker', `127.0.0.1:${port}`, '--import-track', hostPath(ibt)], 'bridge');
  const consoleUrl = await waitFor(() => (bridge.output().match(/Console: (http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1],
    'the console\'s address', 120000);
  await waitFor(() => /Broker: connected to/.test(bridge.output()), 'the broker output connected', 60000);
  const api = async () => getJson(`${consoleUrl}api/state`);
  await waitFor(async () => (await api()).cars.filter((c) => c.position > 0).length >= 20, 'every car placed', 120000);

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  server = await staticServer(fs.realpathSync(env.PAGE_DIR));
  const folderUrl = `http://127.0.0.1:${server.address().port}/`;
  const query = `?host=127.0.0.1&port=${wsPort}&prefix=league`;

  for (const [where, url] of [['served by the console', `${consoleUrl}spectator${query}`], ['from its folder alone', `${folderUrl}${query}`]]) {
    const page = await context.newPage();
    page.on('pageerror', (e) => fail(`${where}: page error: ${e.message}`));
    page.on('console', (m) => { if (/Content Security Policy|error/i.test(m.text()) && m.type() === 'error') fail(`${where}: ${m.text()}`); });
    page.on('response', (r) => { if (r.status() >= 400) fail(`${where}: ${r.url()}: ${r.status()}`); });
    await page.goto(url);
    // A spectator arriving in the middle of the race: the whole field at once, from the retained state.
    await waitFor(async () => (await page.$$('#timingRows tr')).length === 20 && (await page.$$('#map g.car')).length >= 21 &&
      (await page.$$('#towerRows .row')).length === 10, `${where}: the field drawn`, 30000).catch(async (e) => {
      log(`${where}: ${await page.getAttribute('body', 'data-connection')}, ${(await page.$$('#timingRows tr')).length} rows, ${(await page.$$('#map g.car')).length} on the map, ${(await page.$$('#towerRows .row')).length} in the tower`);
      throw e;
    });
    check((await page.getAttribute('body', 'data-connection')) === 'live', `${where}: connected to the broker over WebSockets`);
    // The same cars as the console's API, each class's places counted from 1 in the overall order.
    const rows = await page.$$eval('#timingRows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const cars = (await api()).cars.filter((c) => !c.service);
    check(rows.map((r) => r[2]).sort().join() === cars.map((c) => c.number).sort().join(), `${where}: every car of the API, once`);
    const byClass = new Map();
    for (const r of rows) byClass.set(r[4], (byClass.get(r[4]) || []).concat(Number(r[1])));
    check(byClass.size === 3 && [...byClass.values()].every((p) => p.every((v, i) => v === i + 1)),
      `${where}: each class's places in order from 1: ${JSON.stringify([...byClass])}`);
    const flag = await page.getAttribute('#towerHeader .flag', 'data-flag');
    const beat = await getJson(`${consoleUrl}api/state`);
    check(typeof flag === 'string' && (await page.textContent('#towerHeader .session')).length > 0,
      `${where}: the header names the session (${await page.textContent('#towerHeader .session')}), flag ${flag} (${beat.state && beat.state.captions ? beat.state.captions.labFlag : ''})`);
    // The map follows state/live: a car's dot moves.
    const place = async () => page.getAttribute('#map g.car:not(.service)', 'transform');
    const before = await place();
    await waitFor(async () => (await place()) !== before, `${where}: the map moving`, 10000);
    log(`ok: ${where}: the map follows the race`);
    await waitFor(async () => (await page.$$('#map path.ring.shape')).length === 1, `${where}: the track's imported shape`, 10000);
    log(`ok: ${where}: the map drawn as the track's imported shape, from the broker`);
    await page.screenshot({ path: path.join(out, `livetiming-${where.startsWith('served') ? 'console' : 'folder'}.png`) });
    await page.close();
  }
} catch (e) {
  fail(e.stack || String(e));
} finally {
  if (browser) await browser.close();
  if (server) server.close();
  await endPrograms();
}
finish();
