// The dashboard against a server with seat pools: one card per pool with its
// seats in use, a bar coloured by how full the pool is and the refusals, and
// a Pool column in the lease table; a pool with rules adds its reserved seats
// to the bar and a line per rule. (Without pools none of this shows; the
// dashboard tests check that.)

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import {
  ADMIN_USER, CorvaneServer, eventually, launchBrowser, openContext, screenshotDir, signInToDashboard,
} from './harness.mjs';

const POOLS_CONFIG = [
  'seats:',
  '  pools:',
  '    - name: cad-pro',
  '      seats: 5',
  '    - name: viewer',
  '      seats: 5',
  '    - name: render',
  '      seats: 2',
  '    - name: trial',
  '      seats: 0',
].join('\n');

// Bar colours as the browser paints them: the dashboard's blue, amber, red.
const BAR_COLOURS = {
  normal: 'rgb(36, 81, 179)',
  high: 'rgb(255, 193, 7)',
  full: 'rgb(220, 53, 69)',
};

let server;
let browser;
let session;

const product = (value) => [{ key: 'product', value }];

// Takes `count` leases in the pool picked by `metadata`, from hosts named
// after `prefix`.
async function takeLeases(count, prefix, metadata, extra = {}) {
  const made = [];
  for (let i = 1; i <= count; i++) {
    made.push(await server.createLease({
      hostname: `${prefix}-${i}`, os: 'Linux', osVersion: '6.1', metadata, ...extra,
    }));
  }
  return made;
}

async function refusedTake(hostname, metadata) {
  const { status, body } = await server.takeLease({ hostname, os: 'Linux', osVersion: '6.1', metadata });
  assert.equal(status, 409, `a take for a full pool from ${hostname}`);
  assert.equal(body.code, 'NO_FLOATING_LICENSE_AVAILABLE');
}

async function deniedByPool() {
  return Object.fromEntries((await server.pools()).map((pool) => [pool.name, pool.denied]));
}

async function openDashboard() {
  const page = await session.context.newPage();
  await signInToDashboard(page, server);
  return page;
}

// What each card shows, read from the page as a person would see it.
function poolCards(page) {
  return page.$$eval('#stat-cards .pool-card', (cards) => cards.map((card) => {
    const bar = card.querySelector('.progress-bar');
    const track = card.querySelector('.progress');
    return {
      name: card.querySelector('.pool-name').textContent,
      use: card.querySelector('.pool-use').textContent,
      level: card.dataset.level,
      colour: bar ? getComputedStyle(bar).backgroundColor : null,
      percent: bar ? Math.round((bar.getBoundingClientRect().width / track.clientWidth) * 100) : null,
      note: card.querySelector('.pool-note').textContent,
    };
  }));
}

// The refusals' period at the end of a card's note: since the server's
// start, as a time of day in the browser's locale (the page's own figures
// for the start may round a second apart from any the test could work out).
const SINCE_START = / since \d{1,2}:\d{2}\s[AP]M$/;

async function poolCardsWithoutPeriod(page) {
  const cards = await poolCards(page);
  for (const card of cards) assert.match(card.note, SINCE_START, card.name);
  return cards.map((card) => ({ ...card, note: card.note.replace(SINCE_START, '') }));
}

const headings = (page) => page.$$eval('#leases thead th[data-field] .th-inner',
  (cells) => cells.map((cell) => cell.textContent.trim()).filter((text) => text !== ''));

// Host name and pool of each row, by the column headings.
async function rowPools(page) {
  const names = await headings(page);
  // Columns: detail mark, check box, then the lease columns.
  const host = names.indexOf('Host Name') + 3;
  const pool = names.indexOf('Pool') + 3;
  return page.$$eval('#leases tbody tr[data-index]', (rows, [h, p]) => Object.fromEntries(rows.map(
    (row) => [row.querySelector(`td:nth-child(${h})`).textContent, row.querySelector(`td:nth-child(${p})`).textContent])),
  [host, pool]);
}

before(async () => {
  server = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.dispose();
});

beforeEach(async () => {
  await server.dropAllLeases();
  session = await openContext(browser, server);
});

afterEach(async () => {
  await session.context.close();
  assert.deepEqual(session.problems, []);
});

test('one card per pool in the server\'s order: seats in use, a bar by fullness, refusals', async () => {
  const denied = await deniedByPool();
  await takeLeases(3, 'cad', product('cad-pro'));
  await takeLeases(3, 'view', product('viewer'));
  await takeLeases(1, 'view-off', product('viewer'), { offline: true, leaseDuration: 30 });
  await takeLeases(2, 'render', product('render'));
  await refusedTake('render-3', product('render'));
  await refusedTake('trial-1', product('trial'));
  await refusedTake('trial-2', product('trial'));
  // No product, and a product that matches a pool name only without case.
  await takeLeases(1, 'plain', undefined);
  await takeLeases(1, 'shouty', product('CAD-PRO'));

  const page = await openDashboard();
  const cards = await poolCardsWithoutPeriod(page);
  assert.deepEqual(cards, [
    // 60%, 80% exactly, full, a pool of no seats, and "default" unlisted.
    { name: 'cad-pro', use: '3 / 5', level: 'normal', colour: BAR_COLOURS.normal, percent: 60,
      note: `0 offline · ${denied['cad-pro']} denied` },
    { name: 'viewer', use: '4 / 5', level: 'high', colour: BAR_COLOURS.high, percent: 80,
      note: `1 offline · ${denied.viewer} denied` },
    { name: 'render', use: '2 / 2', level: 'full', colour: BAR_COLOURS.full, percent: 100,
      note: `0 offline · ${denied.render + 1} denied` },
    { name: 'trial', use: '0 / 0', level: 'full', colour: BAR_COLOURS.full, percent: 100,
      note: `0 offline · ${denied.trial + 2} denied` },
    { name: 'default', use: '2 no limit', level: 'unlimited', colour: null, percent: null,
      note: `0 offline · ${denied.default} denied` },
  ]);
  // The bars say the same to a screen reader.
  assert.deepEqual(await page.$$eval('#stat-cards .pool-card [role="progressbar"]', (bars) => bars.map(
    (bar) => [bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax')])),
  [['3', '5'], ['4', '5'], ['2', '2'], ['0', '0']]);
  // The stats cards stay first, and keep their values.
  assert.deepEqual(await page.$$eval('#stat-cards > *', (columns) => columns.map(
    (column) => (column.querySelector('.pool-name') ? 'pool' : column.querySelector('.stat-title').textContent))),
  ['LICENSES ISSUED', 'LEASE DURATION', 'pool', 'pool', 'pool', 'pool', 'pool']);
  assert.equal(await page.textContent('#licenses-issued'), '11');

  const token = await page.evaluate(() => localStorage.getItem('accessToken'));
  const poolRequests = session.apiRequests.filter((r) => r.path === '/api/server/pools');
  assert.equal(poolRequests.length, 1);
  assert.equal(poolRequests[0].authorization, `Bearer ${token}`);
});

test('the Pool column shows the pool the server gave each lease', async () => {
  await takeLeases(2, 'cad', product('cad-pro'));
  await takeLeases(1, 'view', product('viewer'));
  await takeLeases(1, 'plain', undefined);
  const page = await openDashboard();
  assert.deepEqual(await headings(page),
    ['Host Name', 'IP Address', 'OS', 'Pool', 'Created at', 'Last Refreshed at', 'Expires at']);
  const expected = { 'cad-1': 'cad-pro', 'cad-2': 'cad-pro', 'view-1': 'viewer', 'plain-1': 'default' };
  await eventually(async () => assert.deepEqual(await rowPools(page), expected));
  const fromServer = Object.fromEntries((await server.leases()).map((lease) => [lease.hostname, lease.pool]));
  assert.deepEqual(fromServer, expected);

  // The search box finds leases by pool too.
  await page.locator('.search input').pressSequentially('viewer');
  await eventually(async () => assert.deepEqual(await rowPools(page), { 'view-1': 'viewer' }));
});

test('refresh and revoke bring the cards up to date', async () => {
  const [first] = await takeLeases(2, 'render', product('render'));
  const page = await openDashboard();
  const card = (name) => page.locator(`.pool-card[data-pool="${name}"]`);
  assert.equal(await card('render').getAttribute('data-level'), 'full');

  await takeLeases(4, 'cad', product('cad-pro'));
  await page.click('button[name="refresh"]');
  await eventually(async () => assert.equal(await card('cad-pro').locator('.pool-use').textContent(), '4 / 5'));
  assert.equal(await card('cad-pro').getAttribute('data-level'), 'high');
  assert.equal(await page.locator('.pool-card').count(), 5, 'a refresh replaces the cards');

  await page.check(`#leases tbody tr[data-uniqueid="${first.id}"] input[name="btSelectItem"]`);
  await page.click('#revoke');
  await page.locator('#revoke-dialog').waitFor({ state: 'visible' });
  await page.click('#revoke-confirm');
  await eventually(async () => assert.equal(await card('render').locator('.pool-use').textContent(), '1 / 2'));
  assert.equal(await card('render').getAttribute('data-level'), 'normal');
  assert.equal(await card('render').locator('.progress-bar').evaluate((bar) => getComputedStyle(bar).backgroundColor),
    BAR_COLOURS.normal);
});

test('pool names are shown as text, never as markup', async () => {
  const name = '<img src=x onerror="window.__pwned = 1">';
  const named = new CorvaneServer({
    extraConfig: ['seats:', '  pools:', `    - name: '${name}'`, '      seats: 3'].join('\n'),
  });
  await named.start();
  // The browser context of each test may reach its own server only.
  const { context, problems } = await openContext(browser, named);
  try {
    await named.createLease({ hostname: 'pc', os: 'Linux', osVersion: '6.1', metadata: product(name) });
    const page = await context.newPage();
    await page.goto(new URL('login.html', named.baseUrl).href);
    await page.fill('input[placeholder="Username"]', ADMIN_USER);
    await page.fill('input[placeholder="Password"]', named.password);
    await page.click('button:has-text("Login")');
    await page.waitForURL('**/index.html');
    await page.locator('.pool-card').first().waitFor();
    assert.deepEqual((await poolCards(page)).map((card) => [card.name, card.use]),
      [[name, '1 / 3'], ['default', '0 no limit']]);
    await eventually(async () => assert.deepEqual(await rowPools(page), { pc: name }));
    assert.equal(await page.locator('#stat-cards img, #leases img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  } finally {
    await context.close();
    await named.dispose();
  }
  assert.deepEqual(problems, []);
});

// Unix seconds as the RFC 3339 date-time a config file takes.
const configTime = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d+Z$/, 'Z');

function policyConfig(now) {
  return [
    'policy:',
    '  groups:',
    '    - name: design',
    '      hosts: ["ws-design-*"]',
    '    - name: engineering',
    '      hosts: ["eng-*"]',
    'seats:',
    '  pools:',
    '    - name: cad-pro',
    '      seats: 10',
    '      reserve: [{group: design, seats: 3}]',
    '      max: [{group: engineering, seats: 4}]',
    '      offline: {seats: 2}',
    // Twelve and a half days from now: "ends in 12 days" for the whole test.
    `      validUntil: ${configTime(now + 12.5 * 86400)}`,
    '    - name: sim-hpc',
    '      seats: 2000',
    '      reserve: [{group: design, seats: 1500}]',
    '      max: [{group: engineering, seats: 1200}]',
    '      validUntil: 2020-01-01',
    '    - name: viewer',
    '      seats: 5',
  ].join('\n');
}

// The rule lines, the validity line and the bar's segments of each card.
function policyCards(page) {
  return page.$$eval('#stat-cards .pool-card', (cards) => cards.map((card) => {
    const track = card.querySelector('.progress');
    const used = card.querySelector('.progress-bar:not(.pool-bar-reserved)');
    const reserved = card.querySelector('.pool-bar-reserved');
    const valid = card.querySelector('.pool-valid');
    const share = (bar) => Math.round((bar.getBoundingClientRect().width / track.clientWidth) * 100);
    return {
      name: card.querySelector('.pool-name').textContent,
      rules: [...card.querySelectorAll('.pool-rule')].map((rule) => rule.textContent),
      valid: valid ? [valid.textContent, valid.dataset.level, getComputedStyle(valid).color] : null,
      used: used ? share(used) : null,
      reserved: reserved ? share(reserved) : null,
      // The reserved segment starts where the seats in use end.
      adjacent: reserved ? Math.abs(reserved.getBoundingClientRect().left - used.getBoundingClientRect().right) < 1 : null,
      label: track?.getAttribute('aria-valuetext') ?? null,
    };
  }));
}

test('a pool with rules shows its reserved seats in the bar, its rules\' use and its end', async () => {
  const policy = new CorvaneServer({ extraConfig: policyConfig(Math.floor(Date.now() / 1000)) });
  await policy.start();
  const { context, problems } = await openContext(browser, policy);
  try {
    const take = (hostname, extra = {}) => policy.createLease({
      hostname, os: 'Linux', osVersion: '6.1', metadata: product('cad-pro'), ...extra,
    });
    for (const hostname of ['ws-design-1', 'ws-design-2', 'eng-1', 'eng-2', 'eng-3']) await take(hostname);
    await take('eng-off-1', { offline: true, leaseDuration: 30 });
    const refused = await policy.takeLease({ hostname: 'eng-5', os: 'Linux', osVersion: '6.1', metadata: product('cad-pro') });
    assert.equal(refused.status, 409, 'the engineering maximum is reached');
    await take('plain-1', { metadata: product('viewer') });

    const page = await context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await signInToDashboard(page, policy);
    await page.locator('.pool-card').nth(3).waitFor();
    const AMBER = 'rgb(180, 83, 9)';
    const RED = 'rgb(220, 53, 69)';
    assert.deepEqual(await policyCards(page), [
      // 6 of 10 in use and the one free design seat beside them.
      { name: 'cad-pro', rules: ['design: 2 of 3 reserved', 'engineering: 4 of max 4', 'offline: 1 of 2'],
        valid: ['ends in 12 days', 'soon', AMBER], used: 60, reserved: 10, adjacent: true,
        label: '6 of 10, 1 more reserved' },
      // An ended pool takes nothing; its rules' figures are grouped.
      { name: 'sim-hpc', rules: ['design: 0 of 1,500 reserved', 'engineering: 0 of max 1,200'],
        valid: ['ended', 'ended', RED], used: 0, reserved: 75, adjacent: true,
        label: '0 of 2,000, 1,500 more reserved' },
      // Pools without rules look as they always did.
      { name: 'viewer', rules: [], valid: null, used: 20, reserved: null, adjacent: null, label: '1 of 5' },
      { name: 'default', rules: [], valid: null, used: null, reserved: null, adjacent: null, label: null },
    ]);
    assert.equal(await page.locator('.pool-card[data-pool="viewer"] .pool-rules').count(), 0);
    assert.equal(await page.locator('.pool-card[data-pool="cad-pro"] .pool-note').getAttribute('title'), '1 max');

    const dir = screenshotDir();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(dir, 'policy-cards-desktop.png') });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.locator('.pool-card[data-pool="cad-pro"]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(dir, 'policy-cards-phone.png') });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the phone's window`);
  } finally {
    await context.close();
    await policy.dispose();
  }
  assert.deepEqual(problems, []);
});
