// Shared pieces of the browser tests: a real Corvane process on a loopback
// port with a throw-away configuration, Debian's Chromium driven through
// playwright-core, and small helpers that talk to the API directly.

import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// playwright-core is installed with the dashboard's packages.
const requireFromWeb = createRequire(join(here, '..', '..', 'web', 'package.json'));
export const { chromium } = requireFromWeb('playwright-core');

// A zone with a half-hour offset, so a formatter that ignores the browser's
// local time (or rounds offsets to hours) shows.
export const TIME_ZONE = 'Asia/Kolkata';
export const ADMIN_USER = 'admin';

const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

// A port the kernel hands out for a probe is free only until the next
// outgoing connection on the machine takes it as its local port (the other
// test suites run beside this one), so ports are picked below the ephemeral
// range, which no outgoing connection is given.
function ephemeralLow() {
  try {
    return Number.parseInt(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10) || 32768;
  } catch {
    return 32768;
  }
}

function canBind(port) {
  return new Promise((resolveBind) => {
    const probe = net.createServer();
    probe.unref();
    probe.once('error', () => resolveBind(false));
    probe.listen({ port, host: '0.0.0.0', exclusive: true }, () => probe.close(() => resolveBind(true)));
  });
}

async function freePort() {
  const high = ephemeralLow();
  const low = Math.min(20000, high - 1000);
  for (let i = 0; i < 200; i += 1) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (await canBind(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs `check` until it stops throwing, for at most `timeoutMs`.
export async function eventually(check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await sleep(100);
    }
  }
}

// One Corvane process with its own directory, port and administrator.
// `extraConfig` is YAML appended to the configuration, at its top level
// (sections the base configuration does not have, such as "seats").
export class CorvaneServer {
  constructor({ extraConfig = '' } = {}) {
    const binary = process.env.CORVANE_BIN;
    if (!binary) throw new Error('CORVANE_BIN must name the corvane executable');
    this.binary = resolve(binary);
    this.dir = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
    this.password = randomBytes(18).toString('base64url');
    this.extraConfig = extraConfig;
    this.output = '';
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}/`;
  }

  async start() {
    // A port taken between the probe and the server's bind is given up for
    // another, unless a restart needs the same one (the page keeps its URL).
    const chosen = this.port === undefined;
    for (let attempt = 1; ; attempt += 1) {
      this.port ??= await freePort();
      try {
        await this.startOnce();
        return;
      } catch (error) {
        const inUse = this.runOutput.includes('The http port is already in use!');
        if (!inUse || attempt >= 5) throw error;
        if (chosen) this.port = undefined;
        else await sleep(200 * attempt);
      }
    }
  }

  async startOnce() {
    writeFileSync(join(this.dir, 'config.yml'), [
      'server:',
      `  port: ${this.port}`,
      'auth:',
      '  admins:',
      `    - username: "${ADMIN_USER}"`,
      `      password: "${this.password}"`,
      'logging:',
      '  file:',
      '    enabled: false',
      this.extraConfig,
      '',
    ].join('\n'));
    this.process = spawn(this.binary, ['--start', '-c', join(this.dir, 'config.yml')], {
      cwd: this.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.runOutput = '';
    const keep = (chunk) => {
      this.output = (this.output + chunk).slice(-20000);
      this.runOutput = (this.runOutput + chunk).slice(-20000);
    };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
    this.exited = new Promise((r) => this.process.once('exit', (code, signal) => r({ code, signal })));
    await this.waitUntilServing();
  }

  async waitUntilServing() {
    const deadline = Date.now() + 20000;
    let exit = null;
    this.exited.then((e) => { exit = e; });
    while (Date.now() < deadline) {
      if (exit) throw new Error(`corvane exited early (${JSON.stringify(exit)}):\n${this.output}`);
      try {
        const response = await fetch(new URL('api/server/config', this.baseUrl),
          { signal: AbortSignal.timeout(2000) });
        if (response.ok) return;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`corvane did not answer on port ${this.port}:\n${this.output}`);
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(timer);
  }

  // Writes the saved lease list that the server restores when it starts
  // (floating_licenses.json in the configuration's directory); call it
  // before start(). `leases` are admin views, as generatedLeases makes them.
  saveLeases(leases) {
    writeFileSync(join(this.dir, 'floating_licenses.json'), savedForm(leases));
  }

  async restart() {
    await this.stop();
    await this.start();
  }

  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // --- the API, used to arrange and to check what the pages did ---

  async token() {
    const response = await fetch(new URL('api/login', this.baseUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ userName: ADMIN_USER, password: this.password }),
    });
    if (!response.ok) throw new Error(`sign-in failed: ${response.status}`);
    return (await response.json()).accessToken;
  }

  // A take as the server answered it: { status, body }, the body parsed
  // when it is JSON.
  async takeLease(request) {
    const response = await fetch(new URL('api/floating-licenses', this.baseUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    const text = await response.text();
    try {
      return { status: response.status, body: JSON.parse(text) };
    } catch {
      return { status: response.status, body: text };
    }
  }

  async createLease(request) {
    const { status, body } = await this.takeLease(request);
    if (status < 200 || status > 299) throw new Error(`taking a lease failed: ${status}`);
    return body;
  }

  async pools() {
    const response = await fetch(new URL('api/server/pools', this.baseUrl), {
      headers: { Authorization: `Bearer ${await this.token()}` },
    });
    if (!response.ok) throw new Error(`listing the pools failed: ${response.status}`);
    return response.json();
  }

  async leases() {
    const response = await fetch(new URL('api/floating-licenses', this.baseUrl), {
      headers: { Authorization: `Bearer ${await this.token()}` },
    });
    if (!response.ok) throw new Error(`listing leases failed: ${response.status}`);
    return response.json();
  }

  // A drop as a client sends it (no token).
  async dropLease(id) {
    const response = await fetch(new URL(`api/floating-licenses/${id}`, this.baseUrl), { method: 'DELETE' });
    if (!response.ok) throw new Error(`dropping ${id} failed: ${response.status}`);
  }

  // GET `path` with an administrator's token: { status, headers, text }.
  async adminGet(path) {
    const response = await fetch(new URL(path, this.baseUrl), {
      headers: { Authorization: `Bearer ${await this.token()}` },
      redirect: 'manual',
    });
    return { status: response.status, headers: response.headers, text: await response.text() };
  }

  async dropAllLeases() {
    for (const lease of await this.leases()) {
      await fetch(new URL(`api/floating-licenses/${lease.id}`, this.baseUrl), { method: 'DELETE' });
    }
  }
}

// --- generated saved lists, for tables larger than takes can fill quickly ---

const TEN_YEARS = 10 * 365 * 86400;
const SYSTEMS = [['Windows', '11'], ['Linux', '6.1'], ['macOS', '14.5'], ['Windows', '10'], ['Linux', '5.15']];
const CLIENT_VERSIONS = ['3.2.0', '3.1.4', '2.9.0'];

const gcd = (a, b) => (b === 0 ? a : gcd(b, a % b));

// i ↦ (i * m) mod count with m prime to count: a shuffle of 0..count-1 that
// needs no table.
function shuffle(count, seed) {
  let m = seed;
  while (gcd(m, count) !== 1) m += 1;
  return (i) => Number((BigInt(i) * BigInt(m)) % BigInt(count));
}

// `count` live online leases as the admin list shows them, in slot order.
// Host names, systems, client versions and the three times vary, and each
// host name and each time is used once, so that a lease's place in slot order
// is not its place by host name or by any time and every sort by them has one
// answer. Every fifth lease has metadata; with `pools` the leases take those
// pool names in turn.
export function generatedLeases(count, { pools = [], now = Math.floor(Date.now() / 1000) } = {}) {
  const hostOrder = shuffle(count, 7919);
  const created = shuffle(count, 104729);
  const updated = shuffle(count, 7907);
  const expires = shuffle(count, 7933);
  const width = String(count - 1).length;
  const leases = [];
  for (let i = 0; i < count; i++) {
    const [os, osVersion] = SYSTEMS[i % SYSTEMS.length];
    const lease = {
      id: randomUUID(),
      ip: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
      os,
      osVersion,
      hostname: `ws-${String(hostOrder(i)).padStart(width, '0')}`,
      offline: false,
      clientVersion: CLIENT_VERSIONS[i % CLIENT_VERSIONS.length],
      createdAt: now - 2 * count - 3600 + created(i),
      updatedAt: now - 60 - updated(i),
      expiresAt: now + TEN_YEARS + expires(i),
      metadata: i % 5 === 0 ? [{ key: 'department', value: `dept${i % 7}` }] : null,
    };
    if (pools.length > 0) lease.pool = pools[i % pools.length];
    leases.push(lease);
  }
  return leases;
}

// The saved file's form of `leases` (see bench/gen_leases.py): the online
// key is SHA-256 of "<ip>|<hostname>" in upper-case hex, as the server makes it.
function savedForm(leases) {
  const saved = leases.map((lease) => ({
    Id: lease.id,
    Ip: lease.ip,
    Os: lease.os,
    OsVersion: lease.osVersion,
    UserHash: '',
    Hostname: lease.hostname,
    Fingerprint: createHash('sha256').update(`${lease.ip}|${lease.hostname}`).digest('hex').toUpperCase(),
    Offline: lease.offline,
    ClientVersion: lease.clientVersion,
    CreatedAt: lease.createdAt,
    UpdatedAt: lease.updatedAt,
    ExpiresAt: lease.expiresAt,
    Metadata: lease.metadata?.map(({ key, value }) => ({ Key: key, Value: value })) ?? null,
    IsValid: true,
    ...(lease.pool === undefined ? {} : { Pool: lease.pool }),
  }));
  return JSON.stringify(saved);
}

// The leases the server's search finds: `text` in any of these members,
// without regard to case.
export function searchLeases(leases, text) {
  const wanted = text.toLowerCase();
  return leases.filter((lease) => [lease.hostname, lease.ip, lease.os, lease.osVersion, lease.clientVersion, lease.id]
    .some((value) => String(value ?? '').toLowerCase().includes(wanted)));
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (apt-get install chromium)`);
  // launch() gives every run a new, empty profile directory of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env: { ...process.env, TZ: TIME_ZONE },
  });
}

// A fresh browser context (empty storage) that may only reach `server`:
// anything else is refused and reported, as are script errors and
// content-security-policy violations. The page's live refresh is off
// unless `refreshSeconds` is given (a test that counts requests would see
// it), and `away.blocked = true` makes every API request fail as if the
// server were gone (no answer).
export async function openContext(browser, server, { refreshSeconds = 0, ...options } = {}) {
  const context = await browser.newContext({
    timezoneId: TIME_ZONE,
    locale: 'en-US',
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  const problems = [];
  const apiRequests = [];
  const away = { blocked: false };
  const origin = new URL(server.baseUrl).origin;
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      problems.push(`request outside the server: ${url.href}`);
      return route.abort();
    }
    if (away.blocked && url.pathname.startsWith('/api/')) return route.abort('connectionrefused');
    if (url.pathname === '/config.js') {
      const response = await route.fetch();
      const body = `${await response.text()}\nwindow.Halvoris.refreshSeconds = ${Number(refreshSeconds)};\n`;
      return route.fulfill({ response, body });
    }
    return route.continue();
  });
  context.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) {
      apiRequests.push({
        method: request.method(),
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        authorization: request.headers().authorization ?? null,
      });
    }
  });
  context.on('page', (page) => watchPage(page, problems));
  return { context, problems, apiRequests, away };
}

function watchPage(page, problems) {
  page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy|Refused to/i.test(message.text())) {
      problems.push(`console: ${message.text()}`);
    }
  });
}

// Puts a value into the site's storage before a page of the site loads.
export async function storeToken(context, server, token) {
  const page = await context.newPage();
  await page.goto(new URL('login.html', server.baseUrl).href);
  await page.evaluate((value) => localStorage.setItem('accessToken', value), token);
  await page.close();
}

export function fakeToken(claims) {
  const encode = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${encode({ alg: 'HS256', typ: 'JWT' })}.${encode(claims)}.${randomBytes(32).toString('base64url')}`;
}

// "Mar 07, 2025, 3:05 PM GMT+5:30" for Unix seconds (the pages' locale is
// en-US), from the platform's own time-zone data.
export function expectedTime(seconds, timeZone = TIME_ZONE) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-US', {
    timeZone, month: 'short', day: '2-digit', year: 'numeric',
    hour: 'numeric', minute: '2-digit', hour12: true, timeZoneName: 'short',
  }).formatToParts(new Date(seconds * 1000)).map((p) => [p.type, p.value]));
  return `${parts.month} ${parts.day}, ${parts.year}, ${parts.hour}:${parts.minute} ${parts.dayPeriod} ${parts.timeZoneName}`;
}

// --- the usage chart, which carries what it plots in data-plot ---

// The server's answer includes the minute still open, so the chart shows a
// change as soon as it is asked for again.
export const usageResponse = (page) => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/usage');

export const plotOf = async (page) => JSON.parse(await page.getAttribute('#usage-chart', 'data-plot'));

// Does `action` and waits until the chart is drawn from the usage it asked
// for; answers that response.
export async function redraw(page, action) {
  const before = Number(await page.getAttribute('#usage-chart', 'data-draws'));
  const answer = usageResponse(page);
  await action();
  const response = await answer;
  await page.waitForFunction((n) => Number(document.getElementById('usage-chart').dataset.draws) > n, before);
  return response;
}

export function screenshotDir() {
  const dir = process.env.CORVANE_SCREENSHOT_DIR ||
    join(dirname(resolve(process.env.CORVANE_BIN || '.')), '..', 'browser-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The sign-in page, with or without the reason it was opened for.
export const LOGIN_PAGE = /\/login\.html(\?.*)?$/;

// Signs in on the sign-in page as the administrator of `server` and waits
// for the dashboard with its first rows and pool cards.
export async function signInToDashboard(page, server) {
  await page.goto(new URL('login.html', server.baseUrl).href);
  await page.fill('input[placeholder="Username"]', ADMIN_USER);
  await page.fill('input[placeholder="Password"]', server.password);
  await page.click('button:has-text("Login")');
  await page.waitForURL('**/index.html');
  await page.locator('#leases tbody tr[data-index]').first().waitFor();
  await page.locator('.pool-card').first().waitFor();
}
