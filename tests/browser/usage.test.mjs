// The Usage section against a real server: the chart's numbers (read from
// the data it plots) after takes, drops and refused takes, the pool
// selector with the picked pool's seats, the range buttons' requests with
// the browser's clock fixed, the two CSV downloads, and a server with usage
// turned off, where the section stays hidden.
//
// Each test gets a server of its own: the hour buckets keep what earlier
// tests did.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import {
  ADMIN_USER, CorvaneServer, expectedTime, launchBrowser, openContext, plotOf, redraw, usageResponse,
} from './harness.mjs';

const POOLS_CONFIG = [
  'seats:',
  '  pools:',
  '    - name: cad-pro',
  '      seats: 3',
  '    - name: render',
  '      seats: 1',
].join('\n');

const HOUR = 3600;
const DAY = 86400;

let browser;
let server;
let session;

const product = (value) => [{ key: 'product', value }];

async function takeLeases(count, prefix, metadata) {
  const made = [];
  for (let i = 1; i <= count; i++) {
    made.push(await server.createLease({ hostname: `${prefix}-${i}`, os: 'Linux', osVersion: '6.1', metadata }));
  }
  return made;
}

async function refusedTake(hostname, metadata) {
  const { status } = await server.takeLease({ hostname, os: 'Linux', osVersion: '6.1', metadata });
  assert.equal(status, 409, `a take for a full pool from ${hostname}`);
}

// Two leases in cad-pro, one dropped again; render's only seat taken and
// then refused twice; nothing in "default".
async function makeActivity() {
  const [cad] = await takeLeases(2, 'cad', product('cad-pro'));
  await server.dropLease(cad.id);
  await takeLeases(1, 'render', product('render'));
  await refusedTake('render-2', product('render'));
  await refusedTake('render-3', product('render'));
}

// The dashboard with the browser's clock standing at `nowMs` (the real time
// by default: the server's buckets are real), once the chart is drawn.
async function openDashboard(nowMs = Date.now()) {
  const page = await session.context.newPage();
  await page.clock.setFixedTime(nowMs);
  await page.goto(new URL('login.html', server.baseUrl).href);
  await page.fill('input[placeholder="Username"]', ADMIN_USER);
  await page.fill('input[placeholder="Password"]', server.password);
  const usage = usageResponse(page);
  await page.click('button:has-text("Login")');
  await page.waitForURL('**/index.html');
  assert.equal((await usage).status(), 200);
  await page.locator('#usage-chart canvas').waitFor();
  return page;
}

const highest = (line) => Math.max(...line.peak);
const total = (values) => values.reduce((sum, n) => sum + n, 0);

// The buckets of `plot` in which anything shows.
function busyBuckets(plot) {
  return plot.at.filter((at, i) => plot.denials[i] > 0 || plot.lines.some((line) => line.peak[i] > 0));
}

const legendLabels = (page) => page.$$eval('#usage-chart .u-legend .u-series .u-label',
  (labels) => labels.map((label) => label.textContent));

async function pickPool(page, name) {
  const response = await redraw(page, () => page.selectOption('#usage-pool', name));
  assert.equal(response.status(), 200);
}

const pickRange = (page, range) => redraw(page, () => page.click(`#usage-ranges [data-range="${range}"]`));

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  server = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  await server.start();
  session = await openContext(browser, server);
});

afterEach(async () => {
  await session.context.close();
  await server.dispose();
  assert.deepEqual(session.problems, []);
});

test('the chart plots each pool\'s peak per hour and the refusals; a picked pool gets its seats dashed', async () => {
  const started = Math.floor(Date.now() / 1000);
  await makeActivity();
  const page = await openDashboard();
  const now = Math.floor(Date.now() / 1000);

  const all = await plotOf(page);
  assert.deepEqual(all.lines.map((line) => [line.pool, highest(line)]), [['cad-pro', 2], ['render', 1], ['default', 0]]);
  assert.equal(total(all.denials), 2);
  // The last 24 hours, every hour plotted, the current one last.
  assert.equal(all.step, 'hour');
  assert.equal(all.at.length, 24);
  assert.equal(all.at.at(-1), Math.floor(all.to / HOUR) * HOUR);
  assert.ok(all.to >= started && all.to <= now);
  assert.equal(all.seats, null, 'several pools in view: no seats line');
  // Nothing shows outside the hour (or two) the activity fell in.
  for (const at of busyBuckets(all)) {
    assert.ok(at >= Math.floor(started / HOUR) * HOUR && at <= now, `activity plotted at ${at}`);
  }
  assert.deepEqual(await legendLabels(page), ['Time', 'cad-pro', 'render', 'default', 'Refused']);
  // Without a pointer on the chart the legend shows the latest hour, in the browser's zone.
  assert.equal(await page.textContent('#usage-chart .u-legend .u-series:first-child .u-value'),
    expectedTime(all.at.at(-1)));

  const selector = page.locator('#usage-pool');
  assert.ok(await selector.isVisible());
  assert.deepEqual(await selector.locator('option').allTextContents(), ['All pools', 'cad-pro', 'render', 'default']);
  const cases = [
    // pool, legend, seats, its highest peak, its refusals
    ['render', ['Time', 'render', 'Seats', 'Refused'], 1, 1, 2],
    ['cad-pro', ['Time', 'cad-pro', 'Seats', 'Refused'], 3, 2, 0],
    ['default', ['Time', 'default', 'Refused'], null, 0, 0],
  ];
  for (const [pool, legend, seats, peak, refused] of cases) {
    await pickPool(page, pool);
    const plot = await plotOf(page);
    assert.deepEqual(plot.lines.map((line) => line.pool), [pool]);
    assert.equal(plot.seats, seats, pool);
    assert.equal(highest(plot.lines[0]), peak, pool);
    assert.equal(total(plot.denials), refused, pool);
    assert.deepEqual(await legendLabels(page), legend);
    assert.equal(session.apiRequests.filter((r) => r.path === '/api/usage').at(-1).query.pool, pool);
  }
  await pickPool(page, '');
  assert.equal(session.apiRequests.filter((r) => r.path === '/api/usage').at(-1).query.pool, undefined);
  assert.equal((await plotOf(page)).lines.length, 3);

  // The table's Refresh brings the chart up to date too: cad-pro, one lease
  // live, gets two more.
  await takeLeases(2, 'cad-late', product('cad-pro'));
  await redraw(page, () => page.click('button[name="refresh"]'));
  assert.deepEqual((await plotOf(page)).lines.map((line) => [line.pool, highest(line)]),
    [['cad-pro', 3], ['render', 1], ['default', 0]]);
});

test('the range buttons ask for hours over 24 hours, 7 and 30 days and for days over 12 months, up to now', async () => {
  await takeLeases(1, 'cad', product('cad-pro'));
  // A fixed clock: every request below is known to the second.
  const nowMs = Math.floor(Date.now() / 1000) * 1000 + 250;
  const now = Math.floor(nowMs / 1000);
  const page = await openDashboard(nowMs);
  const thisHour = Math.floor(now / HOUR) * HOUR;
  const today = Math.floor(now / DAY) * DAY;
  const cases = [
    // button, step, buckets, first bucket
    ['7d', 'hour', 168, thisHour - 167 * HOUR],
    ['30d', 'hour', 720, thisHour - 719 * HOUR],
    ['12m', 'day', 365, today - 364 * DAY],
    ['24h', 'hour', 24, thisHour - 23 * HOUR],
  ];
  const [first] = session.apiRequests.filter((r) => r.path === '/api/usage');
  assert.deepEqual(first.query, { step: 'hour', from: String(thisHour - 23 * HOUR), to: String(now) });

  for (const [range, step, buckets, from] of cases) {
    const response = await pickRange(page, range);
    assert.equal(response.status(), 200, range);
    assert.deepEqual(Object.fromEntries(new URL(response.url()).searchParams),
      { step, from: String(from), to: String(now) }, range);
    const plot = await plotOf(page);
    assert.equal(plot.at.length, buckets, range);
    assert.deepEqual([plot.at[0], plot.at.at(-1)], [from, step === 'day' ? today : thisHour], range);
    assert.deepEqual(await page.$$eval('#usage-ranges [data-range]', (buttons) => buttons.map(
      (button) => [button.dataset.range, button.getAttribute('aria-pressed'), button.classList.contains('active')])),
    ['24h', '7d', '30d', '12m'].map((name) => [name, String(name === range), name === range]), range);
  }

  // The day buckets are rolled up from the same minutes.
  await pickRange(page, '12m');
  const daily = await plotOf(page);
  assert.equal(daily.lines.find((line) => line.pool === 'cad-pro').peak.at(-1), 1);
  assert.deepEqual(busyBuckets(daily), [today]);
  assert.equal(await page.textContent('#usage-chart .u-legend .u-series:first-child .u-value'), expectedTime(today));
  const token = await page.evaluate(() => localStorage.getItem('accessToken'));
  for (const request of session.apiRequests.filter((r) => r.path === '/api/usage')) {
    assert.equal(request.authorization, `Bearer ${token}`);
  }
});

test('without seat pools: no pool selector, one line named "In use", no seats line', async () => {
  await server.dispose();
  server = new CorvaneServer();
  await server.start();
  await session.context.close();
  session = await openContext(browser, server);
  await takeLeases(2, 'pc', undefined);
  const page = await openDashboard();
  const plot = await plotOf(page);
  assert.deepEqual(plot.lines.map((line) => [line.pool, highest(line)]), [['default', 2]]);
  assert.equal(plot.seats, null);
  assert.equal(await page.isVisible('#usage-pool'), false);
  assert.deepEqual(await legendLabels(page), ['Time', 'In use', 'Refused']);
});

// "20261217T190000Z" for Unix seconds.
const compactTime = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d+Z$/, 'Z').replace(/[-:]/g, '');

// Rows of a CSV text (no quoting needed: the values here have no commas).
const csvRows = (text) => text.trim().split(/\r?\n/).map((line) => line.split(','));

async function download(page, button) {
  const saved = page.waitForEvent('download');
  await page.click(button);
  const file = await saved;
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') };
}

test('the CSV buttons download the usage and the events of the range and pool shown, with the token', async () => {
  await makeActivity();
  const page = await openDashboard();
  await pickPool(page, 'render');
  await pickRange(page, '7d');
  const plot = await plotOf(page);
  assert.equal(total(plot.denials), 2);

  const lastCsvRequest = () => session.apiRequests.filter((r) => r.query.format === 'csv').at(-1);
  const usage = await download(page, '#usage-csv');
  const usageRequest = lastCsvRequest();
  assert.equal(usageRequest.path, '/api/usage');
  assert.deepEqual(usageRequest.query,
    { step: 'hour', from: String(plot.from), to: String(plot.to), pool: 'render', format: 'csv' });
  // The file is what the server answers, under the name it gives.
  const fromServer = await server.adminGet(`api/usage?${new URLSearchParams(usageRequest.query)}`);
  assert.equal(fromServer.status, 200);
  assert.match(fromServer.headers.get('content-type'), /^text\/csv/);
  assert.equal(`attachment; filename="${usage.name}"`, fromServer.headers.get('content-disposition'));
  assert.equal(usage.name, `usage-hour-${compactTime(plot.from)}-${compactTime(plot.to)}.csv`);
  assert.equal(usage.text, fromServer.text);
  const [header, ...rows] = csvRows(usage.text);
  assert.deepEqual(header, ['time', 'pool', 'peak', 'takes', 'renews', 'drops', 'lapses', 'denials']);
  assert.ok(rows.length >= 1);
  for (const row of rows) {
    assert.equal(row[1], 'render');
    assert.match(row[0], /^\d{4}-\d\d-\d\dT\d\d:00:00Z$/);
    assert.ok(plot.at.includes(Date.parse(row[0]) / 1000), `${row[0]} is an hour of the range`);
  }
  assert.equal(total(rows.map((row) => Number(row[7]))), 2, 'the denials of the range');
  assert.equal(Math.max(...rows.map((row) => Number(row[2]))), 1, 'the peak of the range');

  const events = await download(page, '#events-csv');
  const eventsRequest = lastCsvRequest();
  assert.equal(eventsRequest.path, '/api/events');
  assert.deepEqual(eventsRequest.query,
    { from: String(plot.from), to: String(plot.to), pool: 'render', limit: '100000', format: 'csv' });
  const eventsFromServer = await server.adminGet(`api/events?${new URLSearchParams(eventsRequest.query)}`);
  assert.equal(`attachment; filename="${events.name}"`, eventsFromServer.headers.get('content-disposition'));
  assert.equal(events.name, `events-${compactTime(plot.from)}-${compactTime(plot.to)}.csv`);
  assert.equal(events.text, eventsFromServer.text);
  const [eventHeader, ...eventRows] = csvRows(events.text);
  assert.deepEqual(eventHeader, ['time', 'type', 'id', 'pool', 'ip', 'hostname', 'offline',
    'userHash', 'seats', 'heldSeconds']);
  // The take and the two refusals, newest first; cad-pro's are not in it.
  assert.deepEqual(eventRows.map((row) => [row[1], row[3], row[5], row[6]]).sort(), [
    ['deny', 'render', 'render-2', 'false'],
    ['deny', 'render', 'render-3', 'false'],
    ['take', 'render', 'render-1', 'false'],
  ]);
  const times = eventRows.map((row) => Date.parse(row[0]));
  assert.deepEqual(times, [...times].sort((a, b) => b - a));
  for (const row of eventRows) {
    assert.equal(row[2] === '', row[1] === 'deny', 'a refusal, and only a refusal, has no lease id');
  }

  const token = await page.evaluate(() => localStorage.getItem('accessToken'));
  assert.equal(usageRequest.authorization, `Bearer ${token}`);
  assert.equal(eventsRequest.authorization, `Bearer ${token}`);
});

test('with usage turned off the section stays hidden and the rest of the page works', async () => {
  await server.dispose();
  server = new CorvaneServer({ extraConfig: `${POOLS_CONFIG}\nusage:\n  enabled: false` });
  await server.start();
  await session.context.close();
  session = await openContext(browser, server);
  await takeLeases(2, 'cad', product('cad-pro'));

  const page = await session.context.newPage();
  await page.goto(new URL('login.html', server.baseUrl).href);
  await page.fill('input[placeholder="Username"]', ADMIN_USER);
  await page.fill('input[placeholder="Password"]', server.password);
  const usage = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/usage');
  await page.click('button:has-text("Login")');
  await page.waitForURL('**/index.html');
  // The route answers as an unknown path does.
  const response = await (await usage).response();
  assert.equal(response.status(), 301);
  await page.locator('#leases tbody tr[data-index]').nth(1).waitFor();
  await page.locator('.pool-card').first().waitFor();
  await page.waitForLoadState('networkidle');
  assert.equal(await page.isVisible('#usage'), false);
  assert.equal(await page.getAttribute('#usage-chart', 'data-plot'), null);
  assert.equal(await page.locator('#usage canvas').count(), 0);
  assert.equal(await page.textContent('#licenses-issued'), '2');
});
