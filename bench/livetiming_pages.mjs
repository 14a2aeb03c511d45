// Spectator pages in Debian's Chromium for bench_livetiming: opens PAGES pages at URL, says
// "ready" once each has drawn the field, then every 100 ms prints for each page the monotonic
// clock (ns, the benchmark's own) and the session time of the map it shows, until SIGTERM.
//   URL=... PAGES=3 NPM_DIR=... CHROMIUM=... node livetiming_pages.mjs
import { createRequire } from 'node:module';
import path from 'node:path';

const env = process.env;
const { chromium } = createRequire(path.join(env.NPM_DIR, 'x.js'))('playwright-core');
const browser = await chromium.launch({ executablePath: env.CHROMIUM, headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-background-timer-throttling', '--disable-renderer-backgrounding'] });
const pages = [];
for (let i = 0; i < Number(env.PAGES || 3); i++) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(env.URL);
  await page.waitForSelector('body[data-live-time]', { state: 'attached', timeout: 60000 });
  pages.push(page);
}
console.log('ready');
let running = true;
process.on('SIGTERM', () => { running = false; });
while (running) {
  for (const [i, page] of pages.entries()) {
    const t = await page.evaluate(() => document.body.dataset.liveTime);
    console.log(`page ${i} ${process.hrtime.bigint()} ${t}`);
  }
  await new Promise((r) => setTimeout(r, 100));
}
await browser.close();
