// What the browser tests share: their folders (OUT, and OUT/work for the programs' output),
// the checks they count, waiting for a condition, the programs they start (Windows ones
// through Wine when WINE=1, their paths on Z:), Debian's Chromium through playwright-core
// (NPM_DIR), and the end: every program closed by its close sequence, the count said.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

export const env = process.env;
export const wine = env.WINE === '1';
export const out = env.OUT;
export const work = path.join(out, 'work');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
const children = [];
let failures = 0;

export function log(...a) { console.log(...a); }
export function fail(what) { failures++; console.log(`FAILED: ${what}`); }
export function check(ok, what) { if (ok) log(`ok: ${what}`); else fail(what); }

export async function waitFor(pred, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try { const v = await pred(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
// A program, its output kept; Windows programs through Wine (unless viaWine says otherwise).
export function start(program, args, name, viaWine = wine) {
  const file = path.join(work, `${name}.txt`);
  const fd = fs.openSync(file, 'w');
  const child = spawn(viaWine ? 'wine' : program, viaWine ? [program, ...args] : args, { stdio: ['ignore', fd, fd] });
  children.push(child);
  return { child, exited: () => child.exitCode !== null || child.signalCode !== null, output: () => fs.readFileSync(file, 'latin1') };
}
export const hostPath = (p) => (wine ? `Z:${p}` : p);

export async function getJson(url, headers = {}) {
  const r = await fetch(url, { headers });
  if (!r.ok) throw new Error(`${url}: ${r.status}`);
  return r.json();
}

export async function launchChromium() {
  const { chromium } = createRequire(path.join(env.NPM_DIR, 'x.js'))('playwright-core');
  const executablePath = env.CHROMIUM || execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim();
  return chromium.launch({ executablePath, headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
}

// Each program ends by its close sequence; one that has not within the guard is killed.
export async function endPrograms() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGINT');
  const ended = Promise.all(children.map((c) => (c.exitCode !== null || c.signalCode !== null ? null : new Promise((r) => c.once('exit', r)))));
  let guard;
  await Promise.race([ended, new Promise((r) => { guard = setTimeout(r, 15000); })]);
  clearTimeout(guard);
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}

// The count said; the exit status the test's.
export function finish() {
  if (failures) {
    console.log(`${failures} failed; the programs' output is in ${work}`);
    process.exit(1);
  }
  console.log(`passed; screenshots in ${out}`);
}
