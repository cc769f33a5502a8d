// The dashboard an administrator keeps open: a server that stops answering
// (the test cuts every API request) shows a banner and keeps its figures,
// marked stale, never "No leases"; the pool picker and the pool cards filter
// the table, in the browser and on the server, and the server sorts by pool;
// counts have their digits grouped and the chart's axis fits its labels;
// the refusal counts name their period; a cut events file says so and offers
// the rest; the figures refresh on their own unless the administrator is
// busy; revoke names the hosts. Screenshots at desktop and phone size.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  CorvaneServer, eventually, generatedLeases, launchBrowser, openContext, screenshotDir, signInToDashboard,
} from './harness.mjs';

const POOLS = ['cad-pro', 'viewer', 'render'];
const POOLS_CONFIG = ['seats:', '  pools:', ...POOLS.flatMap((name) => [`    - name: ${name}`, '      seats: 20000'])]
  .join('\n');
const BIG = 12000; // above the 10,000 at which the table pages on the server

const SIZES = {
  desktop: { viewport: { width: 1440, height: 900 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true },
};

let browser;
let small; // a few leases: the table pages in the browser
let big; // BIG leases: the table pages on the server

const product = (value) => [{ key: 'product', value }];

before(async () => {
  browser = await launchBrowser();
  small = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  await small.start();
  for (let i = 0; i < 12; i++) {
    const pool = POOLS[i % POOLS.length];
    await small.createLease({ hostname: `${pool}-${String(i).padStart(2, '0')}`, os: 'Linux', osVersion: '6.1',
      metadata: product(pool) });
  }
  big = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  big.saveLeases(generatedLeases(BIG, { pools: POOLS }));
  await big.start();
});

after(async () => {
  await browser?.close();
  await small?.dispose();
  await big?.dispose();
});

async function openDashboard(server, options = {}) {
  const session = await openContext(browser, server, options);
  const page = await session.context.newPage();
  await signInToDashboard(page, server);
  return { ...session, page };
}

async function close(session) {
  await session.context.close();
  assert.deepEqual(session.problems, []);
}

// The host names of the rows shown, in the table and in the phone's cards.
const hostNames = (page) => page.evaluate(() => window.$('#leases')
  .bootstrapTable('getData', { useCurrentPage: true }).map((row) => row.hostname));
const pageInfo = (page) => page.textContent('.pagination-info').then((text) => text.trim());

async function shoot(page, name, size) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(screenshotDir(), `${name}-${size}.png`), fullPage: size === 'desktop' });
}

describe('a server that cannot be reached', () => {
  for (const [size, options] of Object.entries(SIZES)) {
    test(`shows a banner and keeps the figures, marked stale (${size}, browser paging)`, async () => {
      const session = await openDashboard(small, options);
      const { page, away } = session;
      const before = await hostNames(page);
      const info = await pageInfo(page);
      away.blocked = true;
      await page.click('button[name="refresh"]');
      await page.locator('#server-banner').waitFor();
      assert.match(await page.textContent('#server-banner-text'),
        /^The server cannot be reached — the figures below are from \d{1,2}:\d{2}\s[AP]M\.$/);
      assert.equal(await page.evaluate(() => document.body.classList.contains('server-away')), true);
      assert.deepEqual(await hostNames(page), before);
      assert.equal(await pageInfo(page), info);
      assert.equal(await page.textContent('#licenses-issued'), '12');
      assert.doesNotMatch(await page.textContent('#leases tbody'), /No leases/);
      if (size === 'phone') await page.locator('#server-banner').scrollIntoViewIfNeeded();
      await shoot(page, 'banner', size);

      // Retry once the server answers again: the banner goes.
      away.blocked = false;
      await page.click('#server-retry');
      await page.locator('#server-banner').waitFor({ state: 'hidden' });
      assert.equal(await page.evaluate(() => document.body.classList.contains('server-away')), false);
      await close(session);
    });
  }

  test('above 10,000 leases the page and its pager stay', async () => {
    const session = await openDashboard(big);
    const { page, away } = session;
    await eventually(async () => assert.equal(await pageInfo(page), 'Showing 1 to 10 of 12,000 rows'));
    const before = await hostNames(page);
    away.blocked = true;
    await page.click('.page-item:not(.active) .page-link >> text="2"');
    await page.locator('#server-banner').waitFor();
    await eventually(async () => assert.deepEqual(await hostNames(page), before));
    assert.equal(await page.isVisible('.pagination'), true);
    assert.match(await pageInfo(page), /of 12,000 rows/);
    await close(session);
  });

  test('a first load without an answer says the leases could not be loaded', async () => {
    const session = await openContext(browser, small);
    const { context, away } = session;
    const page = await context.newPage();
    await page.goto(new URL('login.html', small.baseUrl).href);
    await page.evaluate((token) => localStorage.setItem('accessToken', token), await small.token());
    away.blocked = true;
    await page.goto(new URL('index.html', small.baseUrl).href);
    await page.locator('#server-banner').waitFor();
    assert.match(await page.textContent('#server-banner-text'), /the server has not answered yet/);
    await eventually(async () => assert.equal((await page.textContent('#leases tbody')).trim(),
      'The leases could not be loaded'));
    await close(session);
  });
});

describe('pools', () => {
  for (const [size, options] of Object.entries(SIZES)) {
    test(`the picker and the cards filter the table (${size})`, async () => {
      const session = await openDashboard(small, options);
      const { page } = session;
      await page.locator('#lease-pool-field').waitFor();
      await page.selectOption('#lease-pool', 'viewer');
      await eventually(async () => {
        const names = await hostNames(page);
        assert.equal(names.length, 4);
        assert.ok(names.every((name) => name.startsWith('viewer-')), names.join());
      });
      await page.click('.pool-card[data-pool="render"] .pool-filter');
      assert.equal(await page.inputValue('#lease-pool'), 'render');
      await eventually(async () => assert.ok((await hostNames(page)).every((name) => name.startsWith('render-'))));
      if (size === 'phone') await page.locator('#lease-table-card').scrollIntoViewIfNeeded();
      await shoot(page, 'pool-filter', size);
      await page.selectOption('#lease-pool', '');
      await eventually(async () => assert.match(await pageInfo(page), /of 12 rows/));
      await close(session);
    });
  }

  test('above 10,000 leases the server filters by pool and sorts by it', async () => {
    const session = await openDashboard(big);
    const { page, apiRequests } = session;
    await page.selectOption('#lease-pool', 'render');
    await eventually(async () => assert.equal(await pageInfo(page), 'Showing 1 to 10 of 4,000 rows'));
    assert.equal(apiRequests.at(-1).query.pool, 'render');
    assert.equal(apiRequests.at(-1).query.offset, '0');
    await page.selectOption('#lease-pool', '');
    await eventually(async () => assert.match(await pageInfo(page), /of 12,000 rows/));
    // Descending by pool: "viewer" first, then "render".
    await page.click('#leases thead th[data-field="poolText"] .sortable');
    await page.click('#leases thead th[data-field="poolText"] .sortable');
    await eventually(async () => {
      const last = apiRequests.at(-1).query;
      assert.deepEqual([last.sort, last.order], ['pool', 'desc']);
      const pools = await page.$$eval('#leases tbody tr[data-index] td:nth-child(6)', (cells) => cells.map((c) => c.textContent));
      assert.deepEqual(pools, new Array(10).fill('viewer'));
    });
    assert.equal(await page.textContent('#licenses-issued'), '12,000');
    await close(session);
  });
});

describe('figures', () => {
  test('the chart\'s axis fits a million and the counts name their periods', async () => {
    const session = await openContext(browser, small);
    const { context } = session;
    // A usage answer of a million in use, as a site of that size has it.
    await context.route('**/api/usage?*', async (route) => {
      const url = new URL(route.request().url());
      if (url.searchParams.get('format') === 'csv') return route.continue();
      const to = Number(url.searchParams.get('to'));
      const at = to - (to % 3600);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify([
        { at, pool: 'cad-pro', peak: 1000000, takes: 5, renews: 0, drops: 0, lapses: 0, denials: 1234 }]) });
    });
    const page = await context.newPage();
    await page.goto(new URL('login.html', small.baseUrl).href);
    await page.evaluate((token) => localStorage.setItem('accessToken', token), await small.token());
    await page.goto(new URL('index.html', small.baseUrl).href);
    await page.locator('#usage-chart .u-over').waitFor();
    const axis = await page.evaluate(() => {
      const canvas = document.createElement('canvas').getContext('2d');
      canvas.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
      return { left: document.querySelector('#usage-chart .u-over').offsetLeft,
        label: canvas.measureText('1,000,000').width };
    });
    assert.ok(axis.left >= axis.label, `the axis is ${axis.left}px for a ${axis.label}px label`);
    assert.match(await page.textContent('#usage-summary'),
      /^In the last 24 hours: highest in use in one pool 1,000,000 · refused 1,234$/);
    const legend = await page.$$eval('#usage-chart .u-legend .u-value', (cells) => cells.map((c) => c.textContent));
    assert.ok(legend.includes('1,000,000'), legend.join());
    for (const note of await page.$$eval('.pool-note', (notes) => notes.map((n) => n.textContent))) {
      assert.match(note, /denied since \d{1,2}:\d{2}\s[AP]M$/);
    }
    await close(session);
  });

  test('events the server could not record are named under the chart', async () => {
    const session = await openContext(browser, small);
    const { context } = session;
    await context.route('**/api/server/health', async (route) => {
      const response = await route.fetch();
      const health = { ...(await response.json()), usageEventsLost: 2500 };
      return route.fulfill({ response, body: JSON.stringify(health) });
    });
    const page = await context.newPage();
    await signInToDashboard(page, small);
    await page.locator('#usage-lost').waitFor();
    assert.match(await page.textContent('#usage-lost'),
      /^2,500 lease events could not be recorded since .+: the history is missing them\.$/);
    await close(session);
  });

  test('an events file cut at 100,000 rows says so and offers the earlier events', async () => {
    const session = await openDashboard(small);
    const { page, context } = session;
    const newest = Math.floor(Date.now() / 1000);
    const rows = ['time,type,id,pool,ip,hostname,offline'];
    for (let i = 0; i < 100000; i++) {
      // Five events a second, newest first: the oldest second holds some.
      const at = new Date((newest - Math.floor(i / 5)) * 1000).toISOString().replace('.000Z', 'Z');
      rows.push(`${at},take,id-${i},cad-pro,10.0.0.1,"host, ${i}",false`);
    }
    const asked = [];
    await context.route('**/api/events?*', (route) => {
      asked.push(Object.fromEntries(new URL(route.request().url()).searchParams));
      return route.fulfill({ contentType: 'text/csv', body: `${rows.join('\r\n')}\r\n`,
        headers: { 'Content-Disposition': 'attachment; filename="events.csv"' } });
    });
    const saved = page.waitForEvent('download');
    await page.click('#events-csv');
    const file = readFileSync(await (await saved).path(), 'utf8');
    const lines = file.split('\r\n').filter((line) => line !== '');
    const oldest = newest - Math.floor(99999 / 5);
    // The rows of the oldest second are left for the next file, whole.
    assert.equal(lines.length - 1, 100000 - 5);
    assert.ok(!file.includes(new Date(oldest * 1000).toISOString().replace('.000Z', 'Z')));
    await page.locator('#events-cut').waitFor();
    assert.match(await page.textContent('#events-cut-text'), /at most 100,000 events/);
    const next = page.waitForEvent('download');
    await page.click('#events-more');
    await next;
    assert.equal(asked.at(-1).to, String(oldest));
    assert.equal(asked.at(-1).from, asked[0].from);
    await close(session);
  });
});

describe('event log', () => {
  for (const [size, options] of Object.entries(SIZES)) {
    test(`newest first, filtered by type, pool and host, paged by the server (${size})`, async () => {
      const session = await openDashboard(small, options);
      const { page, apiRequests } = session;
      await page.locator('#event-log-rows tr[data-type]').first().waitFor();
      const rows = () => page.$$eval('#event-log-rows tr[data-type]', (trs) => trs.map((tr) => ({
        type: tr.dataset.type, pool: tr.children[2].textContent, host: tr.children[3].textContent })));
      const all = await rows();
      assert.ok(all.length >= 12);
      await page.selectOption('#event-log-type', 'take');
      await page.selectOption('#event-log-pool', 'viewer');
      await page.fill('#event-log-host', 'VIEWER-0');
      await eventually(async () => assert.deepEqual(await rows(), [
        { type: 'take', pool: 'viewer', host: 'viewer-07' },
        { type: 'take', pool: 'viewer', host: 'viewer-04' },
        { type: 'take', pool: 'viewer', host: 'viewer-01' },
      ]));
      const asked = apiRequests.filter((r) => r.path === '/api/events').at(-1).query;
      assert.deepEqual([asked.type, asked.pool, asked.host, asked.offset, asked.limit],
        ['take', 'viewer', 'VIEWER-0', '0', '51']);
      await page.locator('#event-log').scrollIntoViewIfNeeded();
      await shoot(page, 'event-log', size);
      await close(session);
    });
  }

  test('pages go older and newer by the server\'s offset', async () => {
    const session = await openContext(browser, small);
    const { context, apiRequests } = session;
    const newest = Math.floor(Date.now() / 1000);
    await context.route('**/api/events?*', (route) => {
      const offset = Number(new URL(route.request().url()).searchParams.get('offset'));
      const count = offset === 0 ? 51 : 7;
      const events = Array.from({ length: count }, (_, i) => ({ at: newest - offset - i, type: 'revoke',
        id: `id-${offset + i}`, pool: 'cad-pro', ip: '10.0.0.1', hostname: `h-${offset + i}`, offline: false }));
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify(events) });
    });
    const page = await context.newPage();
    await signInToDashboard(page, small);
    await page.locator('#event-log-rows tr[data-type]').first().waitFor();
    assert.equal(await page.locator('#event-log-rows tr[data-type]').count(), 50);
    assert.equal(await page.textContent('#event-log-info'), 'Events 1 to 50, newest first');
    assert.equal(await page.isDisabled('#event-log-newer'), true);
    await page.click('#event-log-older');
    await eventually(async () => assert.equal(await page.textContent('#event-log-info'), 'Events 51 to 57, newest first'));
    assert.equal(apiRequests.filter((r) => r.path === '/api/events').at(-1).query.offset, '50');
    assert.equal(await page.isDisabled('#event-log-older'), true);
    await page.click('#event-log-newer');
    await eventually(async () => assert.equal(await page.textContent('#event-log-info'), 'Events 1 to 50, newest first'));
    await close(session);
  });
});

describe('live figures', () => {
  // Leases a failed test left behind, dropped so the next test counts right.
  const leftOver = [];
  afterEach(async () => {
    while (leftOver.length > 0) await small.dropLease(leftOver.pop()).catch(() => {});
  });

  for (const [size, options] of Object.entries(SIZES)) {
    test(`the page refreshes on its own, not while rows are selected (${size})`, async () => {
      const session = await openDashboard(small, { ...options, refreshSeconds: 1 });
      const { page } = session;
      await page.locator('#updated-at .updated-time').waitFor();
      assert.match(await page.textContent('#updated-at'), /^Updated \d{1,2}:\d{2}:\d{2}\s[AP]M$/);
      const lease = await small.createLease({ hostname: `live-${size}`, os: 'Linux', osVersion: '6.1',
        metadata: product('viewer') });
      leftOver.push(lease.id);
      await eventually(async () => assert.equal(await page.textContent('#licenses-issued'), '13'), 8000);
      if (size === 'desktop') {
        // Typing holds the refresh back for a few seconds after the last key.
        await page.locator('.search input').pressSequentially(`live-${size}`);
        await eventually(async () => assert.match(await page.textContent('#updated-at'), /paused \(typing\)/), 3000);
        await eventually(async () => assert.deepEqual(await hostNames(page), [`live-${size}`]), 8000);
      } else {
        await eventually(async () => assert.ok((await page.evaluate(() => window.$('#leases')
          .bootstrapTable('getData').map((row) => row.hostname))).includes(`live-${size}`)), 8000);
      }
      if (size === 'phone') await page.locator('#lease-table-card').scrollIntoViewIfNeeded();
      await shoot(page, 'live', size);

      // With a row selected nothing is asked until it is cleared.
      await page.click('#leases tbody tr[data-index] input[name="btSelectItem"]');
      await eventually(async () => assert.match(await page.textContent('#updated-at'), /paused \(rows selected\)/), 8000);
      await small.dropLease(lease.id);
      leftOver.pop();
      // A refresh a second: 1.5 s would have brought at least one.
      await page.waitForTimeout(1500);
      assert.equal(await page.textContent('#licenses-issued'), '13');
      await page.click('#leases tbody tr[data-index] input[name="btSelectItem"]');
      await eventually(async () => assert.equal(await page.textContent('#licenses-issued'), '12'), 8000);
      await close(session);
    });
  }

  test('revoke names the first ten hosts and how many more', async () => {
    const session = await openDashboard(small);
    const { page } = session;
    await page.click('.page-list .dropdown-toggle');
    await page.click('.page-list .dropdown-item:text-is("25")');
    const count = (await small.leases()).length;
    assert.ok(count > 10 && count <= 25);
    await eventually(async () => assert.equal((await hostNames(page)).length, count));
    await page.click('#leases thead input[name="btSelectAll"]');
    await page.click('#revoke');
    await page.locator('#revoke-dialog.show').waitFor();
    assert.equal(await page.textContent('#revoke-dialog-text'), `Revoke the ${count} selected leases?`);
    const hosts = await page.$$eval('#revoke-dialog-hosts li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(hosts, (await hostNames(page)).slice(0, 10));
    assert.equal(await page.textContent('#revoke-dialog-more'), `and ${count - 10} more`);
    await page.click('#revoke-dialog button:has-text("Cancel")');
    await close(session);
  });
});
