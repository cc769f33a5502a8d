// The dashboard in a real browser against a real Corvane: the sign-in guard,
// the sign-in page, the cards, the lease table (paging, search, refresh,
// full screen, detail panels, revoke) and the rule that server values are
// shown as text.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  ADMIN_USER, CorvaneServer, eventually, expectedTime, fakeToken, launchBrowser, LOGIN_PAGE, openContext,
  storeToken,
} from './harness.mjs';

let server;
let browser;
let session; // { context, problems, apiRequests } of the running test

const pageName = (page) => new URL(page.url()).pathname;

async function signIn(password = server.password) {
  const page = await session.context.newPage();
  await page.goto(new URL('login.html', server.baseUrl).href);
  await page.fill('input[placeholder="Username"]', ADMIN_USER);
  await page.fill('input[placeholder="Password"]', password);
  await page.click('button:has-text("Login")');
  return page;
}

async function openDashboard() {
  const page = await signIn();
  await page.waitForURL('**/index.html');
  await page.locator('#leases tbody tr[data-index]').first().waitFor();
  return page;
}

const cellTexts = (page, column) => page.$$eval(
  '#leases tbody tr[data-index]',
  (rows, index) => rows.map((row) => row.querySelector(`td:nth-child(${index})`).textContent),
  column);

// Columns: detail mark, check box, then the six lease columns.
const HOST_COLUMN = 3;
const hostNames = (page) => cellTexts(page, HOST_COLUMN);

async function licensesIssued(page) {
  return page.textContent('#licenses-issued');
}

async function createLeases(count, prefix, extra = {}) {
  const made = [];
  for (let i = 1; i <= count; i++) {
    made.push(await server.createLease({
      hostname: `${prefix}-${String(i).padStart(2, '0')}`, os: 'Linux', osVersion: '6.1', ...extra,
    }));
  }
  return made;
}

before(async () => {
  server = new CorvaneServer();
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

describe('sign-in guard', () => {
  test('"/" without a stored token opens the sign-in page', async () => {
    const page = await session.context.newPage();
    await page.goto(server.baseUrl);
    await page.waitForURL(LOGIN_PAGE);
    assert.equal(await page.title(), 'Login - Corvane');
    assert.deepEqual(session.apiRequests, []);
    // A first visit is no session that ended.
    assert.equal(await page.isVisible('#session-ended'), false);
  });

  const now = Math.floor(Date.now() / 1000);
  const signedOutValues = [
    ['an expired token', fakeToken({ username: ADMIN_USER, exp: now - 120 })],
    ['an empty value', ''],
    ['a value without segments', 'not-a-token'],
    ['claims that are not base64url', 'eyJhbGciOiJIUzI1NiJ9.%%%.c2ln'],
    ['claims that are not JSON', `eyJhbGciOiJIUzI1NiJ9.${Buffer.from('{exp:').toString('base64url')}.c2ln`],
    ['claims that are an array', `eyJhbGciOiJIUzI1NiJ9.${Buffer.from('[]').toString('base64url')}.c2ln`],
    ['claims without "exp"', fakeToken({ username: ADMIN_USER })],
    ['an "exp" that is text', fakeToken({ username: ADMIN_USER, exp: String(now + 3600) })],
  ];
  for (const [name, value] of signedOutValues) {
    test(`${name} counts as signed out, without a request`, async () => {
      await storeToken(session.context, server, value);
      const page = await session.context.newPage();
      await page.goto(new URL('index.html', server.baseUrl).href);
      await page.waitForURL(LOGIN_PAGE);
      assert.deepEqual(session.apiRequests, []);
      // A kept token, however bad, was a session; none is a first visit.
      assert.equal(await page.isVisible('#session-ended'), value !== '');
    });
  }

  test('a token the browser cannot tell from a good one reaches the server, which refuses it', async () => {
    await storeToken(session.context, server, fakeToken({ username: ADMIN_USER, exp: now + 3600 }));
    const page = await session.context.newPage();
    await page.goto(server.baseUrl);
    await page.waitForURL(LOGIN_PAGE);
    assert.ok(session.apiRequests.some((r) => r.path === '/api/server/stats'));
  });
});

describe('sign-in page', () => {
  test('shows its texts, with the alert hidden', async () => {
    const page = await session.context.newPage();
    await page.goto(new URL('login.html', server.baseUrl).href);
    assert.equal(await page.textContent('h1'), 'Sign In');
    assert.equal(await page.isVisible('#login-alert'), false);
    assert.equal(await page.getAttribute('input[type="password"]', 'placeholder'), 'Password');
    assert.equal(await page.getAttribute('meta[name="theme-color"]', 'content'), '#fafafa');
  });

  test('empty fields are not sent', async () => {
    const page = await session.context.newPage();
    await page.goto(new URL('login.html', server.baseUrl).href);
    await page.click('button:has-text("Login")');
    await page.waitForTimeout(300);
    assert.deepEqual(session.apiRequests, []);
  });

  test('a wrong password shows the alert and keeps the stored token', async () => {
    await storeToken(session.context, server, 'token-from-before');
    const page = await signIn(`${server.password}x`);
    await page.locator('#login-alert').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#login-alert'), 'Authentication failed. Please try again later!');
    assert.equal(pageName(page), '/login.html');
    assert.equal(await page.evaluate(() => localStorage.getItem('accessToken')), 'token-from-before');
    const [login] = session.apiRequests;
    assert.equal(login.method, 'POST');
    assert.equal(login.path, '/api/login');
  });

  test('a good sign-in stores the token and shows the cards and the table', async () => {
    await createLeases(3, 'pc');
    const page = await signIn();
    await page.waitForURL('**/index.html');
    await eventually(async () => assert.equal(await licensesIssued(page), '3'));
    assert.equal(await page.title(), 'Dashboard - Corvane');
    assert.equal(await page.textContent('.navbar-brand'), 'Corvane');
    assert.equal(await page.textContent('#lease-duration'), '60 SECS');
    assert.equal(await page.textContent('#lease-duration small'), 'SECS');
    await eventually(async () => assert.match(await page.textContent('#config-loaded'),
      /^Configuration loaded /));
    assert.equal(await page.textContent('#version-label'), 'v4.16.1');
    const headings = await page.$$eval('#leases thead th[data-field] .th-inner',
      (cells) => cells.map((cell) => cell.textContent.trim()));
    assert.deepEqual(headings.filter((h) => h !== ''),
      ['Host Name', 'IP Address', 'OS', 'Created at', 'Last Refreshed at', 'Expires at']);
    await eventually(async () => assert.deepEqual(await hostNames(page), ['pc-01', 'pc-02', 'pc-03']));
    assert.deepEqual(await cellTexts(page, 5), ['Linux 6.1', 'Linux 6.1', 'Linux 6.1']);
    const token = await page.evaluate(() => localStorage.getItem('accessToken'));
    assert.equal(token.split('.').length, 3);
    const stats = session.apiRequests.find((r) => r.path === '/api/server/stats');
    assert.equal(stats.authorization, `Bearer ${token}`);
  });

  test('signing out clears the storage and sends nothing', async () => {
    const page = await signIn();
    await page.waitForURL('**/index.html');
    // The dashboard's first requests (stats, pools, leases, usage) are done.
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => localStorage.setItem('other', 'value'));
    const before = session.apiRequests.length;
    await page.click('#sign-out');
    await page.waitForURL(LOGIN_PAGE);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(session.apiRequests.length, before);
  });
});

describe('dashboard', () => {
  test('after a server restart the next request lands on the sign-in page', async () => {
    await createLeases(1, 'restart');
    const page = await openDashboard();
    await server.restart();
    await page.click('button[name="refresh"]');
    await page.waitForURL(LOGIN_PAGE);
    // The sign-in page says why it opened, until the next try.
    await page.locator('#session-ended').waitFor();
    assert.match(await page.textContent('#session-ended'), /session has ended/);
  });

  test('pages through the leases 10, 25 and 50 at a time', async () => {
    await createLeases(27, 'host');
    const page = await openDashboard();
    await eventually(async () => assert.equal((await hostNames(page)).length, 10));
    assert.match(await page.textContent('.pagination-info'), /Showing 1 to 10 of 27 rows/);
    await page.click('.page-list .dropdown-toggle');
    const sizes = await page.$$eval('.page-list .dropdown-item', (items) => items.map((i) => i.textContent.trim()));
    assert.deepEqual(sizes, ['10', '25', '50']);
    await page.click('.page-list .dropdown-item:text-is("25")');
    await eventually(async () => assert.equal((await hostNames(page)).length, 25));
    await page.click('.page-list .dropdown-toggle');
    await page.click('.page-list .dropdown-item:text-is("50")');
    await eventually(async () => assert.equal((await hostNames(page)).length, 27));
    await page.click('.page-list .dropdown-toggle');
    await page.click('.page-list .dropdown-item:text-is("10")');
    await page.click('.pagination .page-item:not(.page-pre):not(.page-next) >> text="3"');
    await eventually(async () => assert.deepEqual(await hostNames(page),
      ['host-21', 'host-22', 'host-23', 'host-24', 'host-25', 'host-26', 'host-27']));
  });

  test('the search box filters the loaded rows', async () => {
    await createLeases(12, 'host');
    await server.createLease({ hostname: 'build-agent', os: 'Windows', osVersion: '11' });
    const page = await openDashboard();
    const before = session.apiRequests.length;
    for (const [text, hosts] of [['host-07', ['host-07']], ['Windows 11', ['build-agent']]]) {
      await page.fill('.search input', '');
      await page.locator('.search input').pressSequentially(text);
      await eventually(async () => assert.deepEqual(await hostNames(page), hosts));
    }
    assert.equal(session.apiRequests.length, before, 'searching reloads nothing');
  });

  test('refresh reloads the rows and the count', async () => {
    await createLeases(2, 'early');
    const page = await openDashboard();
    await eventually(async () => assert.equal(await licensesIssued(page), '2'));
    await server.createLease({ hostname: 'late', os: 'Linux', osVersion: '6.1' });
    await page.click('button[name="refresh"]');
    await eventually(async () => assert.deepEqual(await hostNames(page), ['early-01', 'early-02', 'late']));
    await eventually(async () => assert.equal(await licensesIssued(page), '3'));
  });

  test('the full-screen button shows the table over the whole window and back', async () => {
    await createLeases(1, 'pc');
    const page = await openDashboard();
    await page.click('button[name="fullscreen"]');
    const box = await page.locator('.bootstrap-table').boundingBox();
    assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 1280, 800]);
    await page.click('button[name="fullscreen"]');
    assert.equal(await page.locator('.bootstrap-table.fullscreen').count(), 0);
  });

  test('a row opens and closes its detail panel, metadata sorted by key', async () => {
    const lease = await server.createLease({
      hostname: 'detail-pc', os: 'Windows', osVersion: '10', clientVersion: '2.1.0',
      metadata: [
        { key: 'beta', value: 'someValue' },
        { key: 'Zulu', value: 'lastValue' },
        { key: 'alpha', value: '' },
      ],
    });
    const page = await openDashboard();
    await page.click('#leases tbody tr[data-index] >> text="detail-pc"');
    const panel = page.locator('#leases tr.detail-view');
    await panel.waitFor();
    const lines = await panel.locator('.detail-line').allInnerTexts();
    assert.deepEqual(lines, [
      'Ip: 127.0.0.1',
      'Os: Windows',
      'Os Version: 10',
      'Hostname: detail-pc',
      'Offline: false',
      'Client Version: 2.1.0',
      `Created At: ${expectedTime(lease.createdAt)}`,
      `Updated At: ${expectedTime(lease.updatedAt)}`,
      `Expires At: ${expectedTime(lease.expiresAt)}`,
      // character-code order puts "Zulu" first; values in label form
      'ZULU: Last Value',
      'ALPHA:',
      'BETA: Some Value',
    ]);
    assert.equal(await panel.locator('.detail-heading').textContent(), 'Metadata');
    assert.equal(await panel.locator('hr').count(), 2);
    await page.click('#leases tbody tr[data-index] >> text="detail-pc"');
    await panel.waitFor({ state: 'detached' });
  });

  test('a lease without metadata still shows the "Metadata" heading', async () => {
    await server.createLease({ hostname: 'bare-pc', os: 'Linux', osVersion: '6.1' });
    const page = await openDashboard();
    await page.click('#leases tbody tr[data-index] .detail-icon');
    const panel = page.locator('#leases tr.detail-view');
    await panel.waitFor();
    assert.equal(await panel.locator('.detail-heading').textContent(), 'Metadata');
    assert.equal(await panel.locator('.detail-metadata .detail-line').count(), 0);
  });

  test('server values are shown as text, never as markup', async () => {
    const hosts = ['<script>window.__pwned = 1</script>', '<img src="nowhere" onerror="window.__pwned = 2">'];
    for (const hostname of hosts) {
      await server.createLease({
        hostname, os: '<b>Os</b>', osVersion: '&amp;', metadata: [{ key: '<i>k</i>', value: '<u>v</u>' }],
      });
    }
    const page = await openDashboard();
    await eventually(async () => assert.deepEqual(await hostNames(page), hosts));
    assert.deepEqual(await cellTexts(page, 5), ['<b>Os</b> &amp;', '<b>Os</b> &amp;']);
    await page.click('#leases tbody tr[data-index="0"] .detail-icon');
    const panel = page.locator('#leases tr.detail-view');
    await panel.waitFor();
    assert.equal(await panel.locator('.detail-line', { hasText: 'Hostname:' }).innerText(), `Hostname: ${hosts[0]}`);
    assert.equal(await panel.locator('.detail-metadata .detail-line').innerText(), '<I>K</I>: <u>v</u>');
    assert.equal(await page.locator('#leases img, #leases b, #leases i:not(.bi), #leases u, #leases script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('times are shown in the browser\'s zone, named, with the UTC time on hover', async () => {
    const lease = await server.createLease({ hostname: 'clock-pc', os: 'Linux', osVersion: '6.1' });
    const page = await openDashboard();
    const [created] = await cellTexts(page, 6);
    const [updated] = await cellTexts(page, 7);
    const [expires] = await cellTexts(page, 8);
    assert.deepEqual([created, updated, expires],
      [expectedTime(lease.createdAt), expectedTime(lease.updatedAt), expectedTime(lease.expiresAt)]);
    assert.match(created, /^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d, \d{4}, ([1-9]|1[0-2]):\d\d\s(AM|PM) GMT\+5:30$/);
    const title = await page.getAttribute('#leases tbody tr[data-index] td.col-time', 'title');
    assert.equal(title, new Date(lease.createdAt * 1000).toISOString().replace('.000Z', 'Z'));
  });

  test('Revoke drops the selected leases on the server after a confirmation', async () => {
    const [first, , third] = await createLeases(3, 'rv');
    const page = await openDashboard();
    const revoke = page.locator('#revoke');
    assert.ok(await revoke.isVisible());
    assert.ok(await revoke.isDisabled());
    await page.check(`#leases tbody tr[data-uniqueid="${first.id}"] input[name="btSelectItem"]`);
    await page.check(`#leases tbody tr[data-uniqueid="${third.id}"] input[name="btSelectItem"]`);
    assert.ok(await revoke.isEnabled());

    await revoke.click();
    await page.locator('#revoke-dialog').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#revoke-dialog-text'), 'Revoke the 2 selected leases?');
    await page.click('#revoke-dialog button:text-is("Cancel")');
    await page.locator('#revoke-dialog').waitFor({ state: 'hidden' });
    assert.equal((await server.leases()).length, 3, 'cancel keeps every lease');

    await revoke.click();
    await page.locator('#revoke-dialog').waitFor({ state: 'visible' });
    await page.click('#revoke-confirm');
    await eventually(async () => assert.deepEqual(await hostNames(page), ['rv-02']));
    assert.deepEqual((await server.leases()).map((l) => l.hostname), ['rv-02']);
    await eventually(async () => assert.equal(await licensesIssued(page), '1'));
    assert.ok(await revoke.isDisabled());
    const deletes = session.apiRequests.filter((r) => r.method === 'DELETE');
    assert.deepEqual(deletes.map((r) => r.path).sort(),
      [`/api/floating-licenses/${first.id}`, `/api/floating-licenses/${third.id}`].sort());
    const token = await page.evaluate(() => localStorage.getItem('accessToken'));
    for (const request of deletes) assert.equal(request.authorization, `Bearer ${token}`);
  });

  test('without seat pools there are no pool cards and no Pool column', async () => {
    await createLeases(2, 'cad', { metadata: [{ key: 'product', value: 'cad-pro' }] });
    const pools = session.context.waitForEvent('response',
      (response) => new URL(response.url()).pathname === '/api/server/pools');
    const page = await openDashboard();
    assert.equal((await pools).status(), 200);
    await eventually(async () => assert.equal(await licensesIssued(page), '2'));
    assert.equal(await page.locator('.pool-card').count(), 0);
    assert.equal(await page.locator('#stat-cards > *').count(), 2);
    assert.equal(await page.locator('#leases th[data-field="poolText"]').count(), 0);
    // Detail mark, check box and the six lease columns, as before pools.
    assert.equal(await page.locator('#leases tbody tr[data-index]').first().locator('td').count(), 8);
  });

  test('the header check box selects every row of the page', async () => {
    await createLeases(3, 'all');
    const page = await openDashboard();
    await page.check('#leases thead input[name="btSelectAll"]');
    assert.equal(await page.locator('#leases tbody input[name="btSelectItem"]:checked').count(), 3);
    assert.ok(await page.locator('#revoke').isEnabled());
  });
});
