// Screenshots of the sign-in page and of the dashboard with a dozen leases,
// and of the dashboard of a server with seat pools and its usage chart, on a
// desktop window and a phone, for a person to look at. They are saved beside the build
// (CORVANE_SCREENSHOT_DIR, else <build>/browser-screenshots).

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  ADMIN_USER, CorvaneServer, launchBrowser, openContext, plotOf, redraw, screenshotDir,
} from './harness.mjs';

const LEASES = [
  ['DESIGN-WS-014', 'Windows', '11', [{ key: 'department', value: 'design' }, { key: 'seat', value: 'A-14' }]],
  ['build-agent-03', 'Linux', '6.1', [{ key: 'pool', value: 'ci' }]],
  ['mbp-jlaurent', 'macOS', '14.5', null],
  ['LAB-PC-207', 'Windows', '10', [{ key: 'room', value: '207' }]],
  ['render-node-11', 'Linux', '5.15', [{ key: 'gpu', value: 'true' }]],
  ['ACCT-LT-0042', 'Windows', '11', null],
  ['qa-runner-7', 'Linux', '6.8', [{ key: 'suite', value: 'nightly' }]],
  ['imac-studio-2', 'macOS', '13.6', [{ key: 'studio', value: 'north' }]],
  ['ENG-WS-118', 'Windows', '11', [{ key: 'team', value: 'platform' }]],
  ['kiosk-lobby', 'Windows', '10', null],
  ['sim-cluster-01', 'Linux', '6.1', [{ key: 'rack', value: 'r4' }, { key: 'slot', value: '12' }]],
  ['HR-LT-0007', 'Windows', '11', [{ key: 'owner', value: 'hr' }]],
];

// A pool below 80% of its seats, one above, one full that has refused
// takes, and the unlisted "default" without a limit.
const POOLS = [['cad-pro', 25, 18], ['viewer', 10, 8], ['render', 4, 4]];
const POOLS_CONFIG = ['seats:', '  pools:',
  ...POOLS.flatMap(([name, seats]) => [`    - name: ${name}`, `      seats: ${seats}`])].join('\n');

let server;
let poolServer;
let browser;

async function takePoolLeases() {
  const os = ['Windows', 'Linux', 'macOS'];
  // Taken in turns, so the first page of the table shows several pools.
  for (let i = 1; i <= Math.max(...POOLS.map(([, , inUse]) => inUse)); i++) {
    for (const [pool] of POOLS.filter(([, , n]) => i <= n)) {
      await poolServer.createLease({
        hostname: `${pool}-ws-${String(i).padStart(3, '0')}`, os: os[i % 3], osVersion: '11',
        clientVersion: '3.2.0', metadata: [{ key: 'product', value: pool }],
      });
    }
  }
  for (const hostname of ['render-ws-101', 'render-ws-102']) {
    const { status } = await poolServer.takeLease({
      hostname, os: 'Linux', osVersion: '6.1', metadata: [{ key: 'product', value: 'render' }],
    });
    assert.equal(status, 409);
  }
  for (const hostname of ['kiosk-lobby', 'LAB-PC-207', 'qa-runner-7']) {
    await poolServer.createLease({ hostname, os: 'Windows', osVersion: '10', clientVersion: '3.2.0' });
  }
}

before(async () => {
  server = new CorvaneServer();
  await server.start();
  poolServer = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  await poolServer.start();
  browser = await launchBrowser();
  for (const [hostname, os, osVersion, metadata] of LEASES) {
    await server.createLease({ hostname, os, osVersion, clientVersion: '3.2.0', metadata });
  }
  await takePoolLeases();
});

after(async () => {
  await browser?.close();
  await server?.dispose();
  await poolServer?.dispose();
});

const VIEWPORTS = [
  ['desktop', { width: 1280, height: 800 }],
  ['phone', { width: 390, height: 844 }],
];

for (const [name, viewport] of VIEWPORTS) {
  test(`screenshots at ${name} size`, async () => {
    const { context, problems } = await openContext(browser, server, {
      viewport, deviceScaleFactor: name === 'phone' ? 2 : 1, isMobile: name === 'phone',
    });
    const page = await context.newPage();
    const dir = screenshotDir();
    await page.goto(new URL('login.html', server.baseUrl).href);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(dir, `login-${name}.png`) });

    await page.fill('input[placeholder="Username"]', ADMIN_USER);
    await page.fill('input[placeholder="Password"]', 'not the password');
    await page.click('button:has-text("Login")');
    await page.locator('#login-alert').waitFor({ state: 'visible' });
    await page.screenshot({ path: join(dir, `login-failed-${name}.png`) });

    await page.fill('input[placeholder="Password"]', server.password);
    await page.click('button:has-text("Login")');
    await page.waitForURL('**/index.html');
    await page.locator('#leases tbody tr[data-index]').nth(9).waitFor();
    await page.waitForFunction(() => document.querySelector('#version-label').textContent !== '');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(dir, `dashboard-${name}.png`), fullPage: name === 'desktop' });

    // Clicking a row opens its detail panel, in the table and in card view alike.
    await page.click(`#leases tbody tr[data-index="0"] >> text="${LEASES[0][0]}"`);
    const detail = page.locator('#leases tr.detail-view');
    await detail.waitFor();
    await page.check('#leases tbody tr[data-index="1"] input[name="btSelectItem"]');
    if (name === 'phone') await detail.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(dir, `dashboard-detail-${name}.png`), fullPage: name === 'desktop' });

    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the window`);
    await context.close();
    assert.deepEqual(problems, []);
  });
}

for (const [name, viewport] of VIEWPORTS) {
  test(`seat pool screenshots at ${name} size`, async () => {
    const { context, problems } = await openContext(browser, poolServer, {
      viewport, deviceScaleFactor: name === 'phone' ? 2 : 1, isMobile: name === 'phone',
    });
    const page = await context.newPage();
    const dir = screenshotDir();
    await page.goto(new URL('login.html', poolServer.baseUrl).href);
    await page.fill('input[placeholder="Username"]', ADMIN_USER);
    await page.fill('input[placeholder="Password"]', poolServer.password);
    await page.click('button:has-text("Login")');
    await page.waitForURL('**/index.html');
    await page.locator('#leases tbody tr[data-index]').nth(9).waitFor();
    await page.locator('.pool-card').nth(POOLS.length).waitFor();
    await page.waitForFunction(() => document.querySelector('#version-label').textContent !== '');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(dir, `dashboard-pools-${name}.png`), fullPage: name === 'desktop' });
    await page.locator('#stat-cards').screenshot({ path: join(dir, `dashboard-pool-cards-${name}.png`) });
    if (name === 'phone') {
      // The Pool line of each lease card.
      await page.locator('#leases tbody tr[data-index="0"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(dir, `dashboard-pools-table-${name}.png`) });
    }

    // The usage chart: every pool, then the full one with its seats and refusals.
    await page.locator('#usage-chart canvas').waitFor();
    assert.ok((await plotOf(page)).lines.some((line) => line.peak.some((n) => n > 0)));
    await page.locator('#usage').scrollIntoViewIfNeeded();
    await page.locator('#usage').screenshot({ path: join(dir, `dashboard-usage-${name}.png`) });
    await redraw(page, () => page.selectOption('#usage-pool', 'render'));
    assert.ok((await plotOf(page)).denials.some((n) => n > 0));
    await page.locator('#usage').screenshot({ path: join(dir, `dashboard-usage-render-${name}.png`) });
    if (name === 'desktop') await page.screenshot({ path: join(dir, `dashboard-usage-page-${name}.png`), fullPage: true });

    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the window`);
    await context.close();
    assert.deepEqual(problems, []);
  });
}
