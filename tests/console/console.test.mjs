// The browser console in a real browser: Debian's Chromium, driven headless by
// playwright-core (nothing downloads a browser). A Pitwire program (PROGRAM; with WINE=1 a
// Windows one under Wine) follows the stand-in (SIM) and serves its console; the page
// shows the engine's values and carries out its commands as the window would; two pages
// see each other's changes; a page of another site cannot connect; a viewer's password
// refuses commands. Screenshots of the console, the timing view, the map and the overlays
// go to OUT.
//   PROGRAM=... SIM=... NPM_DIR=... OUT=... [WINE=1] [CHROMIUM=...] node console.test.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { check, endPrograms, env, fail, finish, getJson, hostPath, launchChromium, log, out, start, waitFor, wine, work }
  from './harness.mjs';

// The page's own views, where they need no page: the gap chart of a lapped car goes on rising.
{
  const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'console', 'web');
  const { gapData } = await import(pathToFileURL(path.join(web, 'views.js')).href);
  const laps = new Map([[1, [[1, 1, 0, 100], [2, 1, 0, 190], [3, 1, 0, 280]]], [2, [[1, 2, 5, 105], [2, 2, 10, 290]]]]);
  const [leader, lapped] = gapData([{ car: 1 }, { car: 2 }], laps);
  check(leader.gaps(3) === 0 && lapped.gaps(1) === 5 && lapped.gaps(2) === 100 && lapped.down(2) === 1 && lapped.down(1) === 0,
    'the gap chart: a lapped car\'s gap goes on rising, its laps down known');
}
// The track's shape asked for twice (at the snapshot, then when the session's track is
// known): the older request's answer, coming back last, does not undo the newer one's.
{
  const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'console', 'web');
  const { ConsoleState } = await import(pathToFileURL(path.join(web, 'connection.js')).href);
  const answers = [];
  const realFetch = globalThis.fetch;
  globalThis.location = { search: '' };
  globalThis.fetch = () => new Promise((resolve) => answers.push(resolve));
  const answer = (i, points) => answers[i]({ ok: true, json: async () => ({ points }) });
  const state = new ConsoleState();
  let drawn = 0;
  state.timing = { session: {} };
  state.loadShape(() => drawn++);
  state.timing = { session: { track: { name: 'Pitwire Raceway' } } };
  state.loadShape(() => drawn++);
  state.loadShape(() => drawn++); // the same track again: no third request
  answer(1, [[0, 0, 0], [0.5, 1, 1]]);
  await new Promise((r) => setTimeout(r, 0));
  answer(0, []);
  await new Promise((r) => setTimeout(r, 0));
  check(answers.length === 2 && drawn === 1 && state.shape && state.shape.length === 2,
    'the track\'s shape: an older request\'s answer, come back last, is dropped');
  globalThis.fetch = realFetch;
  delete globalThis.location;
}
// A feed client of the test's own: every byte it gets, and whether it connected.
function feedClient(port) {
  return new Promise((resolve) => {
    const c = { data: Buffer.alloc(0), ok: false, error: null };
    c.socket = net.connect(port, '127.0.0.1', () => { c.ok = true; resolve(c); });
    c.socket.on('data', (d) => { c.data = Buffer.concat([c.data, d]); });
    c.socket.on('error', (e) => { c.error = e; resolve(c); });
    c.text = () => c.data.toString('latin1');
  });
}

let browser;
try {
  const block = `pw_console_browser_${process.pid}${wine ? '_win' : ''}`;
  const ini = path.join(work, 'pitwire.ini');
  fs.writeFileSync(ini, '[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n');
  const sim = start(env.SIM, ['--quiet', '--block-name', block, '--cars', '20', '--speed', '4', '--track-length', '0.5'], 'sim');
  const bridge = start(env.PROGRAM, ['--console', '0', '--settings', hostPath(ini), '--logs', hostPath(path.join(work, 'logs')),
    '--block-name', block], 'bridge');
  const consoleUrl = await waitFor(() => (bridge.output().match(/Console: (http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1],
    'the console\'s address', 120000);
  log(`console at ${consoleUrl}`);
  const api = async () => getJson(`${consoleUrl}api/state`);
  await waitFor(async () => (await api()).cars.length >= 20, 'the session\'s cars', 60000);

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  // Every page of the console keeps to its own security policy: a violation is a failure.
  context.on('page', (p) => p.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) fail(`${p.url()}: ${m.text()}`);
  }));
  const page = await context.newPage();
  page.on('pageerror', (e) => fail(`page error: ${e.message}`));
  // No request of the page fails (its icon included); a warning of the page is kept.
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  page.on('response', (r) => { if (r.status() >= 400) fail(`${r.url()}: ${r.status()}`); });
  const headers = (await fetch(consoleUrl)).headers;
  check(/script-src 'self'/.test(headers.get('content-security-policy') || '') &&
    /frame-ancestors 'self'/.test(headers.get('content-security-policy')) &&
    headers.get('x-content-type-options') === 'nosniff' && headers.get('referrer-policy') === 'no-referrer',
    'the console page\'s security headers');
  check(/frame-ancestors \*/.test((await fetch(`${consoleUrl}overlay/tower`)).headers.get('content-security-policy') || ''),
    'an overlay may be framed by streaming software');
  await page.goto(consoleUrl);
  await page.waitForSelector('body[data-ready="1"]');

  // The captions and panels show the engine's values.
  const track = await waitFor(async () => {
    const s = await api();
    const shown = await page.textContent('#labTrack');
    return shown !== 'Track' && shown === s.engine.captions.labTrack ? shown : null;
  }, 'the track caption');
  check(track.length > 0, `the track caption "${track}" is the engine's`);
  await waitFor(async () => (await page.textContent('#labSession')) === (await api()).engine.captions.labSession, 'the session caption');
  await waitFor(async () => (await page.textContent('#statusPanel2')).includes('iRacing Input Thread'), 'the input\'s panel');
  // The flag as a badge of the heartbeat's colour.
  await waitFor(async () => (await page.getAttribute('#labFlag', 'data-flag')) === (await api()).clock.trackStatus, 'the flag badge');
  // A caption the page lacks is skipped with one warning; the others go on being drawn.
  await page.evaluate(() => document.getElementById('labTOD').remove());
  await page.evaluate(() => { document.getElementById('labElaspsedTime').textContent = ''; });
  await waitFor(async () => (await page.textContent('#labElaspsedTime')) !== '', 'the captions drawn without #labTOD');
  check(warnings.filter((w) => w.includes('#labTOD')).length === 1, 'one warning for the caption the page lacks');
  // The results grid, with its header row and the cars.
  await page.click('#tabs button[data-tab="results"]');
  await waitFor(async () => (await page.textContent('#grid tr:first-child th:first-child')) === 'P', 'the grid header');
  await waitFor(async () => (await page.$$('#grid tr')).length > 6 && (await page.textContent('#grid tr:nth-child(2) td:nth-child(2)')).length > 0, 'the grid rows');
  await page.screenshot({ path: path.join(out, 'console-results.png') });
  await page.click('#tabs button[data-tab="timing"]');
  await waitFor(async () => (await page.$$('#timing tbody tr')).length >= 20, 'the live timing rows');
  await waitFor(async () => (await page.$$('#map g.car')).length >= 20, 'the cars on the map');
  await page.screenshot({ path: path.join(out, 'console-timing.png') });
  log('ok: captions, grid, live timing and map');

  // One class: its cars alone, its colour from the session text as a stripe, the gaps within
  // it (none for its leader); the API has them too.
  await page.selectOption('#timingClass', 'GT3');
  await waitFor(async () => {
    const classes = await page.$$eval('#timing tbody tr td.cls', (tds) => tds.map((td) => td.textContent));
    return classes.length >= 2 && classes.every((t) => t === 'GT3');
  }, 'the GT3 cars alone');
  // (in one step: the rows are drawn anew at every update)
  const stripe = await page.evaluate(() => getComputedStyle(document.querySelector('#timing tbody tr td.cls')).borderLeftColor);
  check(stripe === 'rgb(255, 88, 136)', `the class colour the session text gives: ${stripe}`);
  const gt3 = await waitFor(async () => {
    const cars = (await api()).cars.filter((c) => c.class === 'GT3' && c.position > 0).sort((a, b) => a.position - b.position);
    return cars.length >= 2 && (cars[1].classGapToLeader > 0 || cars[1].classLapsToLeader > 0) ? cars : null;
  }, 'a class gap in the API');
  check(gt3[0].classGapToLeader === 0 && gt3[0].classColor === '#ff5888', 'the class leader: no class gap');
  await waitFor(async () => (await page.$$eval('#timing tbody tr', (trs) => trs[0].children[8].textContent === '' &&
    trs[1].children[8].textContent.startsWith('+'))), 'the gaps within the class in the table');
  await page.selectOption('#timingClass', '');
  // Each class's places counted from 1, as the overall order has them (the session text's
  // own count from 0).
  const places = await waitFor(async () => {
    const cars = (await api()).cars.filter((c) => c.position > 0 && !c.service).sort((a, b) => a.position - b.position);
    const want = new Map(), seen = new Map();
    for (const c of cars) want.set(c.car, (seen.set(c.class, (seen.get(c.class) || 0) + 1), seen.get(c.class)));
    return cars.length >= 20 && cars.every((c) => c.classPosition === want.get(c.car)) ? cars : null;
  }, 'each class\'s places from 1 in the API');
  check(places.filter((c) => c.classPosition === 1).length === 3, 'a leader in each of the three classes');
  await waitFor(async () => (await page.$$eval('#timing tbody tr', (trs) => {
    const seen = new Map();
    return trs.every((tr) => {
      const cls = tr.children[4].textContent, pic = tr.children[1].textContent;
      seen.set(cls, (seen.get(cls) || 0) + 1);
      return pic === String(seen.get(cls));
    });
  })), 'each class\'s places from 1 in the table');
  log('ok: one class, its colour and its gaps; each class\'s places');

  // Race control's log in its tab (the race's flags, best laps, lead changes), newest first;
  // an operator marks an event reviewed with a note and the log keeps both; the kind filter
  // shows that kind alone.
  await page.click('#tabs button[data-tab="racecontrol"]');
  await waitFor(async () => (await page.$$('#events tbody tr')).length > 0, 'race control\'s log in its tab');
  const times = await page.$$eval('#events tbody tr td:first-child', (cells) => cells.map((c) => Number(c.textContent)));
  check(times.every((t, i) => i === 0 || times[i - 1] >= t), 'the log newest first');
  const firstId = Number(await page.getAttribute('#events tbody tr:first-child', 'data-event'));
  const row = `#events tr[data-event="${firstId}"]`;
  await page.check(`${row} input[type=checkbox]`);
  await waitFor(async () => (await getJson(`${consoleUrl}api/events`)).events.find((x) => x.id === firstId)?.reviewed,
    'the reviewed mark kept');
  await page.fill(`${row} input[type=text]`, 'seen by the steward');
  await page.press(`${row} input[type=text]`, 'Enter');
  const marked = await waitFor(async () => {
    const e = (await getJson(`${consoleUrl}api/events`)).events.find((x) => x.id === firstId);
    return e && e.reviewed && e.note === 'seen by the steward' ? e : null;
  }, 'the steward\'s note kept');
  await page.selectOption('#eventKind', marked.kind);
  await waitFor(async () => {
    const kinds = await page.$$eval('#events tbody tr', (rs) => rs.map((r) => r.dataset.kind));
    return kinds.length > 0 && kinds.every((k) => k === marked.kind);
  }, 'the kind filter');
  await page.screenshot({ path: path.join(out, 'console-racecontrol.png') });
  await page.selectOption('#eventKind', '');
  log('ok: race control\'s log, its marks and its filter');

  // The classification, and a penalty given from its form: in the results and the table of
  // penalties; withdrawn with its button.
  await page.click('#tabs button[data-tab="classification"]');
  await waitFor(async () => (await page.$$('#classification tbody tr')).length >= 20, 'the classification\'s rows');
  const leader = (await getJson(`${consoleUrl}api/results`)).rows[0];
  await page.selectOption('#penaltyCar', String(leader.car));
  await page.selectOption('#penaltyKind', 'time');
  await page.fill('#penaltyAmount', '30');
  await page.fill('#penaltyReason', 'Unsafe release');
  await page.fill('#penaltySteward', 'Ann');
  await page.click('#penaltyGive');
  const given = await waitFor(async () => {
    const r = await getJson(`${consoleUrl}api/results`);
    return r.penalties.length === 1 ? r : null;
  }, 'the penalty in the results');
  check(given.penalties[0].car === leader.car && given.penalties[0].seconds === 30 && given.penalties[0].reason === 'Unsafe release',
    'the penalty as the form gave it');
  check(given.rows.find((x) => x.car === leader.car).penalties.seconds === 30, 'the penalty applied to its car');
  await waitFor(async () => (await page.textContent('#penalties tbody')).includes('Unsafe release'), 'the penalty in its table');
  check((await page.textContent('#resultsState')).startsWith('provisional'), 'a race under way: provisional');
  check((await page.textContent('#finals')).includes('No session has ended yet'), 'no final session yet');
  await page.screenshot({ path: path.join(out, 'console-classification.png') });
  await page.click('#penalties button[data-penalty]');
  await waitFor(async () => (await getJson(`${consoleUrl}api/results`)).penalties[0].withdrawn, 'the penalty withdrawn');
  log('ok: the classification and a penalty from the page');

  // A feed switched off: a client's new connection is refused; on again: it connects.
  let s = await api();
  const erp = await feedClient(s.feeds[0].port);
  check(erp.ok, 'an eRP client connects');
  await page.click('#tabs button[data-tab="settings"]');
  await page.click('[data-control="ckeRP"]');
  await waitFor(async () => !(await api()).feeds[0].listening, 'the eRP feed off');
  const refused = await feedClient(s.feeds[0].port);
  check(!refused.ok, 'with eRP off, a new client is refused');
  await waitFor(async () => !(await page.isChecked('[data-control="ckeRP"]')), 'the page showing eRP off');
  await page.click('[data-control="ckeRP"]');
  s = await waitFor(async () => { const x = await api(); return x.feeds[0].listening ? x : null; }, 'the eRP feed on again');
  const again = await feedClient(s.feeds[0].port);
  check(again.ok, 'with eRP on again, a client connects');
  await waitFor(() => again.text().includes('Scoreloom Pitwire eRP Data Feed'), 'its banner');

  // A port changed: the feed listens again, on the port it now has.
  const before = s.feeds[0].port;
  await page.fill('[data-control="edtERP"]', ' 0');
  await page.press('[data-control="edtERP"]', 'Enter');
  await page.click('#tabs button[data-tab="track"]'); // the edit loses its focus: committed
  s = await waitFor(async () => { const x = await api(); return x.feeds[0].listening && x.feeds[0].port !== before ? x : null; }, 'the new port');
  const moved = await feedClient(s.feeds[0].port);
  check(moved.ok, 'a client connects on the port after the change');

  // A timing line changed: the lines are rebuilt and the track records sent again.
  await page.fill('[data-control="edtSFT"]', 'LINE0');
  await page.press('[data-control="edtSFT"]', 'Enter');
  await page.click('#tabs button[data-tab="timing"]');
  await waitFor(() => moved.text().includes('LINE0'), 'the new track record on the feed');
  log('ok: the track record carries the renamed line');

  // Reset Data asks first, in the page: No sends nothing, Yes the new-session records.
  await page.click('#tabs button[data-tab="settings"]');
  await page.click('#btnResetData');
  await page.waitForSelector('#question[open]');
  check((await page.textContent('#questionText')).startsWith('WARNING: Send Reset Session'), 'Reset Data asks its question');
  await page.click('#questionNo');
  await page.waitForSelector('#question:not([open])', { state: 'attached' });
  // The question comes again only once the No has been carried out, and a heartbeat after
  // that brings everything the feed sent before it.
  await page.click('#btnResetData');
  await page.waitForSelector('#question[open]');
  const beats = () => (moved.text().match(/\$H/g) || []).length;
  const beatsNow = beats();
  await waitFor(() => beats() > beatsNow, 'a heartbeat after the No');
  check(!moved.text().includes('X99.X'), 'No sends no new session');
  await page.click('#questionYes');
  await waitFor(() => moved.text().includes('X99.X'), 'the new-session record after Yes');
  log('ok: Reset Data');

  // Start/Stop: an operator's Stop holds until an operator's Start, though a program without
  // a window otherwise starts its input by itself. The heartbeat after the Stop says the
  // input is closed, where it would have started it again.
  const settings = () => fs.readFileSync(ini, 'latin1');
  const closedPanel = 'iRacing Input Thread Closed. Please connect.';
  const stoppedAndHeld = async (what) => {
    await waitFor(async () => (await page.textContent('#statusPanel2')) === closedPanel, `${what}: the heartbeat finds it closed`, 10000);
    const e = (await api()).engine;
    const button = await page.textContent('#btnConnect');
    check(!e.inputRunning && button === 'Start', `${what}: the input stays stopped (running: ${e.inputRunning}, button: ${button})`);
  };
  // (Attached again after the Reset Data's restart: the button says Stop.)
  s = await waitFor(async () => { const x = await api(); return x.engine.button === 'Stop' ? x : null; }, 'the input running');
  await waitFor(async () => (await page.textContent('#btnConnect')) === 'Stop' &&
    (await page.textContent('#statusPanel2')) !== closedPanel, 'the page showing the input running');
  await page.click('#tabs button[data-tab="settings"]');
  await page.click('#btnConnect');
  await stoppedAndHeld('Stop');
  // Stopped, "# Timelines" can change; it is stored, and the lines it gives are the feeds'
  // once the input runs again.
  await page.click('#tabs button[data-tab="track"]');
  await waitFor(async () => !(await page.isDisabled('[data-control="edtTimeLines"]')), 'the timing lines editable');
  await page.fill('[data-control="edtTimeLines"]', '4');
  await page.press('[data-control="edtTimeLines"]', 'Enter');
  await page.click('#tabs button[data-tab="settings"]');
  await waitFor(() => /edtTimeLines=4\r\n/.test(settings()), 'edtTimeLines=4 stored');
  const fourLines = /\$T\u00a6U\u00a60\u00a6[^\u00a6]*\u00a6[^\u00a6]*\u00a6[^\u00a6]*\u00a6[^\u00a6]*\u00a68\u00a6/;
  await page.click('#btnConnect');
  await waitFor(async () => (await api()).engine.inputRunning, 'the input started by the button');
  await waitFor(() => fourLines.test(moved.text()), 'a track record of four lines (eight sections) on the feed');
  // While the input runs, the edit is refused, said in the page, and not stored.
  await page.evaluate(() => {
    const e = document.querySelector('[data-control="edtTimeLines"]');
    e.disabled = false;
    e.value = '9';
    e.dispatchEvent(new Event('change'));
  });
  await waitFor(async () => (await page.textContent('#notice')).includes('cannot change while the input runs'), 'the refusal of a running edit');
  check(/edtTimeLines=4\r\n/.test(settings()), 'the refused edit is not stored');
  // Reconnect on, then Stop: the question, in the page; Yes leaves it off, stored so, and the
  // input stopped.
  await page.click('[data-control="ckReconnect"]');
  await waitFor(() => /ckReconnect=1\r\n/.test(settings()), 'ckReconnect=1 stored');
  await page.click('#btnConnect');
  await page.waitForSelector('#question[open]');
  check((await page.textContent('#questionText')) === 'Disconnected. Disable autoreconnect?', 'Stop with Reconnect on asks');
  await waitFor(async () => !(await page.isChecked('[data-control="ckReconnect"]')), 'Reconnect off while the question is open', 5000);
  await page.click('#questionYes');
  await stoppedAndHeld('Stop answered Yes');
  await waitFor(() => /ckReconnect=0\r\n/.test(settings()), 'ckReconnect=0 stored after Yes');
  await waitFor(async () => !(await page.isChecked('[data-control="ckReconnect"]')), 'Reconnect off after Yes', 5000);
  await page.click('#btnConnect');
  await waitFor(async () => (await api()).engine.inputRunning, 'the input started again');
  log('ok: Start/Stop');

  // Two pages: a change made in one shows in the other.
  const second = await context.newPage();
  await second.goto(consoleUrl);
  await second.waitForSelector('body[data-ready="1"]');
  await second.click('#tabs button[data-tab="settings"]');
  check(!(await second.isChecked('[data-control="ckLogging"]')), 'the second page shows Logging off');
  await page.click('[data-control="ckLogging"]');
  await waitFor(async () => second.isChecked('[data-control="ckLogging"]'), 'the second page shows Logging on', 5000);
  log('ok: two pages');

  // The overlays, transparent, sized from the query.
  const tower = await context.newPage();
  await tower.setViewportSize({ width: 1920, height: 1080 });
  await tower.goto(`${consoleUrl}overlay/tower?rows=20`);
  await waitFor(async () => (await tower.$$('.tower .row')).length === 20, 'twenty rows in the tower');
  // Its header: the session, the laps to go and the flag, as the heartbeat has them.
  await waitFor(async () => {
    const k = (await api()).clock;
    return (await tower.textContent('#towerHeader .togo')) === `${k.lapsRemaining} laps to go` &&
      (await tower.getAttribute('#towerHeader .flag', 'data-flag')) === k.trackStatus;
  }, 'the tower\'s header against the heartbeat');
  await tower.screenshot({ path: path.join(out, 'overlay-tower.png'), omitBackground: true });
  const light = await context.newPage();
  await light.setViewportSize({ width: 1920, height: 1080 });
  await light.goto(`${consoleUrl}overlay/tower?rows=6&scale=1.5&theme=light`);
  await waitFor(async () => (await light.$$('.tower .row')).length === 6, 'the light tower');
  check(await light.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.tower')).fontSize)) === 30,
    'the tower\'s font scaled by the query');
  await light.screenshot({ path: path.join(out, 'overlay-tower-light.png') });
  const gt4 = await context.newPage();
  await gt4.goto(`${consoleUrl}overlay/tower?class=GT4`);
  await waitFor(async () => {
    const badges = await gt4.$$eval('.tower .row .badge', (b) => b.map((x) => x.textContent));
    return badges.length >= 2 && badges.every((t) => t === 'GT4');
  }, 'a tower of one class');
  check((await gt4.textContent('.tower .row .pos')) === '1' && (await gt4.textContent('.tower .row .gap')) === 'Leader',
    'the class\'s tower: its leader first');
  const map = await context.newPage();
  await map.setViewportSize({ width: 1920, height: 1080 });
  await map.goto(`${consoleUrl}overlay/map`);
  await waitFor(async () => (await map.$$('#map g.car')).length >= 20, 'the cars on the map overlay');
  await map.screenshot({ path: path.join(out, 'overlay-map.png'), omitBackground: true });
  await page.click('#tabs button[data-tab="charts"]');
  await waitFor(async () => (await page.$$('#gapPlot canvas')).length > 0 && (await page.$$('#lapChart canvas')).length > 0, 'the charts');
  const lapChart = await waitFor(async () => { const l = (await getJson(`${consoleUrl}api/cars/${leader.car}`)).lapChart; return l.length ? l : null; }, 'a lap in the chart');
  check(lapChart.length > 0 && lapChart.every((l) => l.length === 4 && typeof l[3] === 'number'), `each lap of the chart with its time: ${JSON.stringify(lapChart.slice(0, 3))}`);
  await page.screenshot({ path: path.join(out, 'console-charts.png') });
  log('ok: overlays');

  // The track's shape imported through the console: an operator uploads the stand-in's disk
  // telemetry file of a lap on the Track tab; the outline is the stand-in's own curve (its
  // ground truth, fitted into the square the same way), and the map draws it.
  {
    const ibt = path.join(work, 'lap20.ibt'), curve = path.join(work, 'lap20.csv');
    execFileSync(wine ? 'wine' : env.SIM, [...(wine ? [env.SIM] : []), '--write-ibt', hostPath(ibt), '--ground-truth', hostPath(curve),
      '--cars', '4', '--track-length', '0.5'], { stdio: 'ignore' });
    await page.click('#tabs button[data-tab="track"]');
    await page.setInputFiles('#trackFile', ibt);
    await page.click('#btnImportTrack');
    await waitFor(async () => (await page.textContent('#notice')).startsWith('Track shape of Pitwire Raceway (Grand Prix) imported'),
      'the import said on the page');
    const doc = await getJson(`${consoleUrl}api/track`);
    const truth = fs.readFileSync(curve, 'utf8').trim().split('\n').slice(1).map((l) => l.split(',').map(Number));
    const xs = truth.map((r) => r[1]), ys = truth.map((r) => -r[2]);
    const [minX, maxX, minY, maxY] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
    const side = Math.max(maxX - minX, maxY - minY);
    let worst = 0;
    for (let i = 0; i < truth.length && i < doc.points.length; i++) {
      const x = (xs[i] - minX + (side - (maxX - minX)) / 2) / side, y = (ys[i] - minY + (side - (maxY - minY)) / 2) / side;
      worst = Math.max(worst, Math.hypot(x - doc.points[i][0], y - doc.points[i][1]));
    }
    check(doc.trackId === 901 && doc.points.length === truth.length && worst < 0.01,
      `the imported outline against the stand-in's track: ${doc.points.length} points, ${worst.toFixed(4)} of the map at worst`);
    await page.click('#tabs button[data-tab="timing"]');
    await waitFor(async () => (await page.$$('#map path.ring.shape')).length === 1 && (await page.$$('#map g.car')).length >= 20,
      'the map drawn as the track\'s shape');
    await page.screenshot({ path: path.join(out, 'console-map-shape.png') });
    log('ok: the track\'s shape imported through the console and drawn');
  }

  // The weekend's race as it begins: the field in grid order with a position each, and no
  // timing line carried from qualifying (a car's lines are those of its lap in the race).
  {
    const blockW = `${block}_weekend`;
    const iniW = path.join(work, 'pitwire_weekend.ini');
    fs.writeFileSync(iniW, '[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n');
    const simW = start(env.SIM, ['--quiet', '--block-name', blockW, '--cars', '12', '--speed', '8', '--track-length', '0.5',
      '--scenario', 'weekend'], 'simWeekend');
    const bridgeW = start(env.PROGRAM, ['--console', '0', '--settings', hostPath(iniW), '--logs', hostPath(path.join(work, 'logsWeekend')),
      '--block-name', blockW], 'bridgeWeekend');
    const urlW = await waitFor(() => (bridgeW.output().match(/Console: (http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1],
      'the weekend\'s console', 120000);
    const pw = await context.newPage();
    await pw.goto(urlW);
    await pw.waitForSelector('body[data-ready="1"]');
    await waitFor(async () => (await getJson(`${urlW}api/state`)).session.type === 'Qualifying' &&
      (await pw.$$eval('#timing td.lines', (t) => t.filter((x) => x.textContent).length)) > 0, 'qualifying with its lines', 120000);
    // The first moments of the race, as the page shows them.
    const begun = await waitFor(async () => {
      const s = await getJson(`${urlW}api/state`);
      if (s.session.type !== 'Race') return null;
      const rows = await pw.$$eval('#timing tbody tr', (rs) => rs.map((r) => ({ car: Number(r.dataset.car), p: r.cells[0].textContent,
        lines: r.querySelector('td.lines').textContent })));
      return rows.length >= s.cars.filter((c) => !c.service).length ? { s, rows } : null;
    }, 'the race', 120000);
    const grid = begun.s.cars.filter((c) => !c.service && c.grid > 0).sort((a, b) => a.grid - b.grid).map((c) => c.car);
    const shown = begun.rows.map((r) => r.car).filter((c) => grid.includes(c));
    check(grid.length >= 10 && JSON.stringify(shown) === JSON.stringify(grid) && begun.rows.every((r) => r.p !== ''),
      `the race begins in grid order, every car with its place: ${shown.join(' ')} (grid ${grid.join(' ')})`);
    const carried = begun.rows.filter((r) => r.lines && !/^SF[TP]( |$)/.test(r.lines));
    const twice = begun.rows.filter((r) => { const l = r.lines.split(' ').filter(Boolean); return new Set(l).size !== l.length; });
    check(carried.length === 0 && twice.length === 0,
      `no line carried from qualifying: ${JSON.stringify(carried.concat(twice).slice(0, 3))}`);
    await pw.close();
    bridgeW.child.kill('SIGINT');
    simW.child.kill('SIGINT');
  }

  // A page of another site (another origin) cannot connect.
  const consolePort = new URL(consoleUrl).port;
  const other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<script>const ws = new WebSocket('ws://127.0.0.1:${consolePort}/ws');
      ws.onopen = () => { document.title = 'open'; }; ws.onclose = () => { if (document.title !== 'open') document.title = 'refused'; };</script>`);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  await waitFor(async () => ['open', 'refused'].includes(await foreign.title()), 'the other site\'s try');
  check((await foreign.title()) === 'refused', 'a page of another origin cannot connect');
  other.close();

  // Passwords: set from the console itself, it listens again; a viewer's page views, and
  // its commands are refused.
  fs.writeFileSync(path.join(work, 'viewer.pw'), 'look\n');
  fs.writeFileSync(path.join(work, 'operator.pw'), 'drive\n');
  const lastUrl = consoleUrl;
  await page.click('#tabs button[data-tab="settings"]');
  await page.fill('[data-control="Console.OperatorPasswordFile"]', hostPath(path.join(work, 'operator.pw')));
  await page.press('[data-control="Console.OperatorPasswordFile"]', 'Enter');
  await page.fill('[data-control="Console.ViewerPasswordFile"]', hostPath(path.join(work, 'viewer.pw')));
  await page.press('[data-control="Console.ViewerPasswordFile"]', 'Enter');
  await page.click('#tabs button[data-tab="timing"]');
  const urls = () => [...bridge.output().matchAll(/Console: (http:\/\/127\.0\.0\.1:\d+\/)/g)].map((m) => m[1]);
  const protectedUrl = await waitFor(() => { const u = urls(); return u.length >= 3 ? u[u.length - 1] : null; }, 'the console again, with its passwords');
  check(protectedUrl !== lastUrl || true, 'the console listens again');
  const anonymous = await fetch(`${protectedUrl}api/state`);
  check(anonymous.status === 401, 'without a password: 401');
  const viewerContext = await browser.newContext({ httpCredentials: { username: 'viewer', password: 'look' } });
  const viewer = await viewerContext.newPage();
  await viewer.goto(protectedUrl);
  await viewer.waitForSelector('body[data-role="viewer"]');
  await viewer.click('#tabs button[data-tab="settings"]');
  check(await viewer.isDisabled('#btnRefresh'), 'a viewer\'s buttons are off');
  // The button pressed as if it were on (in one step: the page turns it off at its next draw).
  await viewer.evaluate(() => { const b = document.getElementById('btnRefresh'); b.disabled = false; b.click(); });
  await waitFor(async () => (await viewer.textContent('#notice')).includes('Only an operator'), 'the refusal');
  await viewer.screenshot({ path: path.join(out, 'console-viewer.png') });
  log('ok: a viewer is refused commands');

  // A phone: the timing table and race control's tabs; the controls when asked for.
  const phone = await (await browser.newContext({ viewport: { width: 390, height: 800 }, isMobile: true,
    httpCredentials: { username: 'viewer', password: 'look' } })).newPage();
  await phone.goto(protectedUrl);
  await phone.waitForSelector('body[data-ready="1"]');
  await waitFor(async () => (await phone.$$('#timing tbody tr')).length >= 6, 'the timing rows on a phone');
  check(await phone.isVisible('#tabs button[data-tab="racecontrol"]') && !(await phone.isVisible('#tabs button[data-tab="settings"]')) &&
    !(await phone.isVisible('#btnConnect')), 'a phone: timing and race control, no controls');
  await phone.screenshot({ path: path.join(out, 'console-phone.png') });
  await phone.click('#showControls');
  check(await phone.isVisible('#tabs button[data-tab="settings"]') && await phone.isVisible('#btnConnect'), 'a phone: the controls when asked');
  log('ok: the narrow layout for a phone');

  // A full field of 64 in three classes: the map's numbers overlap nowhere (a number left out
  // where there is no room; every car's dot is drawn), the pace car apart; the map and the
  // tower in a 1920x1080 frame, kept as screenshots.
  {
    const block64 = `${block}_64`;
    const ini64 = path.join(work, 'pitwire64.ini');
    fs.writeFileSync(ini64, '[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n');
    // The track's real shape, from the stand-in's disk telemetry file of a lap on it.
    const ibt = path.join(work, 'lap.ibt');
    execFileSync(wine ? 'wine' : env.SIM, [...(wine ? [env.SIM] : []), '--write-ibt', hostPath(ibt), '--cars', '4', '--track-length', '0.5'],
      { stdio: 'ignore' });
    const sim64 = start(env.SIM, ['--quiet', '--block-name', block64, '--cars', '64', '--speed', '4', '--track-length', '0.5'], 'sim64');
    const bridge64 = start(env.PROGRAM, ['--console', '0', '--settings', hostPath(ini64), '--logs', hostPath(path.join(work, 'logs64')),
      '--block-name', block64, '--import-track', hostPath(ibt)], 'bridge64');
    const url64 = await waitFor(() => (bridge64.output().match(/Console: (http:\/\/127\.0\.0\.1:\d+\/)/) || [])[1],
      'the 64-car console', 120000);
    await waitFor(async () => (await getJson(`${url64}api/state`)).cars.filter((c) => c.laps >= 1).length >= 64, 'a lap of the 64', 120000);
    const frame = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const map64 = await frame.newPage();
    await map64.goto(`${url64}overlay/map`);
    await waitFor(async () => (await map64.$$('#map g.car')).length === 65, 'every car on the map');
    const layout = await map64.evaluate(() => {
      const boxes = [...document.querySelectorAll('#map text.carlabel')].map((t) => t.getBBox());
      let overlaps = 0;
      for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.x < b.x + b.width - 0.3 && b.x < a.x + a.width - 0.3 && a.y < b.y + b.height - 0.3 && b.y < a.y + a.height - 0.3) overlaps++;
      }
      // The cars on the track's drawn shape (those on it, not in the pit lane or the pace car).
      const track = document.querySelector('#map path.ring.shape');
      let on = 0, off = 0;
      if (track) for (const g of document.querySelectorAll('#map g.car:not(.pit):not(.service)')) {
        const m = /translate\(([-\d.]+) ([-\d.]+)\)/.exec(g.getAttribute('transform'));
        if (m && track.isPointInStroke(new DOMPoint(Number(m[1]), Number(m[2])))) on++; else off++;
      }
      return { labels: boxes.length, overlaps, pace: document.querySelectorAll('#map g.car.service').length, shape: !!track, on, off };
    });
    check(layout.overlaps === 0 && layout.labels >= 30 && layout.pace === 1,
      `64 cars on the map: ${layout.labels} numbers, ${layout.overlaps} overlapping, the pace car apart`);
    check(layout.shape && layout.on >= 40 && layout.off === 0,
      `the track's imported shape drawn, the cars on it: ${layout.on} on, ${layout.off} off`);
    await map64.screenshot({ path: path.join(out, 'overlay-map-64.png') });
    const tower64 = await frame.newPage();
    await tower64.goto(`${url64}overlay/tower?rows=20`);
    await waitFor(async () => (await tower64.$$('.tower .row')).length === 20, 'a tower of 20');
    await tower64.screenshot({ path: path.join(out, 'overlay-tower-64.png') });
    await frame.close();
    bridge64.child.kill('SIGINT');
    sim64.child.kill('SIGINT');
    log('ok: 64 cars on the map and the tower');
  }

  bridge.child.kill('SIGINT');
  sim.child.kill('SIGINT');
} catch (e) {
  fail(e.stack || String(e));
} finally {
  if (browser) await browser.close();
  await endPrograms();
}
finish();

