// The lease table above 10,000 live leases, against a real Corvane restored
// from a generated saved list: each page, search and sort comes from the
// server, Revoke, the detail panel and Refresh work on the page shown, and
// at 10,000 the table still loads the whole list (the dashboard tests cover
// that table's paging, search and sort).

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  ADMIN_USER, CorvaneServer, eventually, generatedLeases, launchBrowser, openContext, searchLeases,
} from './harness.mjs';

const { pageQuery } = await import('../../web/src/lease-pages.js');

const COUNT = 12000;
const POOLS = ['cad-pro', 'viewer'];
// Far fewer seats than restored leases: a restart keeps every restored lease.
const POOLS_CONFIG = ['seats:', '  pools:',
  ...POOLS.flatMap((name) => [`    - name: ${name}`, '      seats: 5'])].join('\n');

// Columns: detail mark, check box, Host Name, IP Address, OS, Pool, then the times.
const HOST_COLUMN = 3;
const OS_COLUMN = 5;

let server;
let browser;
let session;
// The server's leases in slot order, kept up to date as the tests drop some.
let live;

const cellTexts = (page, column) => page.$$eval('#leases tbody tr[data-index]',
  (rows, index) => rows.map((row) => row.querySelector(`td:nth-child(${index})`)?.textContent), column);
const hostNames = (page) => cellTexts(page, HOST_COLUMN);
const hostsOf = (leases) => leases.map((lease) => lease.hostname);
const pageInfo = async (page) => (await page.textContent('.pagination-info')).trim();
const listRequests = () => session.apiRequests.filter((r) => r.method === 'GET' && r.path === '/api/floating-licenses');
const pageRequests = () => listRequests().filter((r) => 'limit' in r.query);

async function openDashboard(on = server, context = session.context) {
  const page = await context.newPage();
  await page.goto(new URL('login.html', on.baseUrl).href);
  await page.fill('input[placeholder="Username"]', ADMIN_USER);
  await page.fill('input[placeholder="Password"]', on.password);
  await page.click('button:has-text("Login")');
  await page.waitForURL('**/index.html');
  await page.locator('#leases tbody tr[data-index]').first().waitFor();
  return page;
}

// Waits until the table shows `hosts`, out of `total` rows from row `from`.
async function shows(page, hosts, total, from = 1) {
  await eventually(async () => {
    assert.deepEqual(await hostNames(page), hosts);
    assert.equal(await pageInfo(page), `Showing ${from} to ${from + hosts.length - 1} of ${total.toLocaleString('en-US')} rows`);
  });
}

async function pickPageSize(page, size) {
  await page.click('.page-list .dropdown-toggle');
  await page.click(`.page-list .dropdown-item:text-is("${size}")`);
}

const goToPage = (page, number) =>
  page.click(`.pagination .page-item:not(.page-pre):not(.page-next) >> text="${number}"`);

const byMember = (member, order = 'asc') => (a, b) => {
  const sign = order === 'desc' ? -1 : 1;
  return a[member] < b[member] ? -sign : a[member] > b[member] ? sign : 0;
};

test('a page request carries only what the server takes', () => {
  const cases = [
    [{ offset: 0, limit: 10 }, 'limit=10&offset=0'],
    [{ offset: 20, limit: 25, search: '  Ws-01 ', sort: 'hostname', order: 'desc' },
      'limit=25&offset=20&search=Ws-01&sort=hostname&order=desc'],
    [{ offset: 0, limit: 50, search: 'a&b=c #1', sort: 'osText' }, 'limit=50&offset=0&search=a%26b%3Dc+%231&sort=os&order=asc'],
    [{ offset: 10, limit: 10, sort: 'createdAtText', order: 'asc' }, 'limit=10&offset=10&sort=createdAt&order=asc'],
    // The pool picked goes along; an order alone means nothing.
    [{ offset: 0, limit: 10, search: '', sort: 'poolText', order: 'desc', pool: 'cad pro' },
      'limit=10&offset=0&pool=cad+pro&sort=pool&order=desc'],
    [{ offset: 0, limit: 10, pool: '' }, 'limit=10&offset=0'],
    [{ offset: 0, limit: 10, sort: undefined, order: 'desc' }, 'limit=10&offset=0'],
    [{ offset: 0, limit: 10, sort: 'toString' }, 'limit=10&offset=0'],
  ];
  for (const [request, query] of cases) assert.equal(pageQuery(request), query, JSON.stringify(request));
});

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

describe(`above 10,000 live leases (${COUNT})`, () => {
  before(async () => {
    live = generatedLeases(COUNT, { pools: POOLS });
    server = new CorvaneServer({ extraConfig: POOLS_CONFIG });
    server.saveLeases(live);
    await server.start();
  });

  after(async () => {
    await server?.dispose();
  });

  beforeEach(async () => {
    session = await openContext(browser, server);
  });

  afterEach(async () => {
    await session.context.close();
    assert.deepEqual(session.problems, []);
  });

  test('the first page comes from the server, never the whole list, under the note', async () => {
    const page = await openDashboard();
    await shows(page, hostsOf(live.slice(0, 10)), COUNT);
    assert.equal(await page.textContent('#licenses-issued'), COUNT.toLocaleString('en-US'));
    assert.ok(await page.isVisible('#server-search-note'));
    assert.match(await page.textContent('#server-search-note'), /Search runs on the server/);
    assert.deepEqual(listRequests().map((r) => r.query), [{ limit: '10', offset: '0' }]);
    const token = await page.evaluate(() => localStorage.getItem('accessToken'));
    assert.equal(listRequests()[0].authorization, `Bearer ${token}`);
    // The pool column shows; the server sorts by every column.
    assert.deepEqual(await cellTexts(page, 6), live.slice(0, 10).map((lease) => lease.pool));
    const sortable = await page.$$eval('#leases thead th[data-field]', (cells) => Object.fromEntries(
      cells.map((cell) => [cell.dataset.field, cell.querySelector('.sortable') !== null])));
    assert.deepEqual(sortable, {
      selected: false, hostname: true, ip: true, osText: true, poolText: true,
      createdAtText: true, updatedAtText: true, expiresAtText: true,
    });
  });

  test('pages and page sizes 10, 25 and 50 are asked of the server', async () => {
    const page = await openDashboard();
    for (const size of [25, 50]) {
      await pickPageSize(page, size);
      await shows(page, hostsOf(live.slice(0, size)), COUNT);
      assert.deepEqual(pageRequests().at(-1).query, { limit: String(size), offset: '0' });
    }
    await page.click('.pagination .page-next');
    await shows(page, hostsOf(live.slice(50, 100)), COUNT, 51);
    await pickPageSize(page, 10);
    await goToPage(page, 3);
    await shows(page, hostsOf(live.slice(20, 30)), COUNT, 21);
    assert.deepEqual(pageRequests().at(-1).query, { limit: '10', offset: '20' });
    // In card view (a phone) the same pages come from the server.
    await page.setViewportSize({ width: 390, height: 844 });
    await eventually(async () => assert.equal(await page.locator('#leases .card-views').count(), 10));
    await page.click('.pagination .page-pre');
    await eventually(async () => assert.equal(await pageInfo(page), `Showing 11 to 20 of ${COUNT.toLocaleString('en-US')} rows`));
    assert.deepEqual(pageRequests().at(-1).query, { limit: '10', offset: '10' });
  });

  test('the search goes to the server once typing pauses, and pages through what it found', async () => {
    const page = await openDashboard();
    const someId = live[4321].id;
    const cases = [
      ['host name, upper case', live[777].hostname.toUpperCase()],
      ['part of an address', '10.0.46.'],
      ['OS version', '14.5'],
      ['client version', '2.9.0'],
      ['part of a lease id', someId.slice(9, 18)],
    ];
    for (const [name, text] of cases) {
      const found = searchLeases(live, text);
      assert.ok(found.length > 0, name);
      const before = pageRequests().length;
      await page.fill('.search input', '');
      await page.locator('.search input').pressSequentially(text);
      await shows(page, hostsOf(found.slice(0, 10)), found.length);
      // One request for the whole text, not one a key.
      const asked = pageRequests().slice(before).filter((r) => r.query.search !== undefined);
      assert.deepEqual(asked.map((r) => r.query.search), [text], name);
    }
    // The found rows page like the rest.
    const found = searchLeases(live, '2.9.0');
    await page.fill('.search input', '');
    await page.locator('.search input').pressSequentially('2.9.0');
    await shows(page, hostsOf(found.slice(0, 10)), found.length);
    await goToPage(page, 2);
    await shows(page, hostsOf(found.slice(10, 20)), found.length, 11);

    await page.fill('.search input', '');
    await page.locator('.search input').pressSequentially('no-such-host');
    await eventually(async () => assert.equal(await page.textContent('#leases tbody'), 'No leases'));
    // An emptied search box shows every lease again.
    await page.fill('.search input', '');
    await page.locator('.search input').press('Backspace');
    await shows(page, hostsOf(live.slice(0, 10)), COUNT);
  });

  test('the sortable columns sort on the server, both ways, with the search', async () => {
    const page = await openDashboard();
    const header = (field) => page.locator(`#leases thead th[data-field="${field}"] .sortable`);
    const cases = [
      ['hostname', 'hostname', 'hostname'],
      ['createdAtText', 'createdAt', 'createdAt'],
      ['expiresAtText', 'expiresAt', 'expiresAt'],
    ];
    for (const [field, key, member] of cases) {
      await header(field).click();
      await shows(page, hostsOf([...live].sort(byMember(member)).slice(0, 10)), COUNT);
      assert.deepEqual(pageRequests().at(-1).query, { limit: '10', offset: '0', sort: key, order: 'asc' });
      await header(field).click();
      await shows(page, hostsOf([...live].sort(byMember(member, 'desc')).slice(0, 10)), COUNT);
      assert.deepEqual(pageRequests().at(-1).query, { limit: '10', offset: '0', sort: key, order: 'desc' });
    }
    // Many leases share a system: the page is in system order, ties as the server has them.
    await header('osText').click();
    await eventually(async () => assert.equal(pageRequests().at(-1).query.sort, 'os'));
    const first = [...live].sort(byMember('os'))[0].os;
    await eventually(async () => {
      assert.deepEqual((await cellTexts(page, OS_COLUMN)).map((text) => text.split(' ')[0]),
        Array(10).fill(first));
    });

    // A sort stays while searching, and the search while sorting.
    await header('hostname').click();
    await header('hostname').click();
    await eventually(async () => assert.equal(pageRequests().at(-1).query.order, 'desc'));
    await page.locator('.search input').pressSequentially('macOS');
    const found = searchLeases(live, 'macOS').sort(byMember('hostname', 'desc'));
    await shows(page, hostsOf(found.slice(0, 10)), found.length);
    assert.deepEqual(pageRequests().at(-1).query,
      { limit: '10', offset: '0', search: 'macOS', sort: 'hostname', order: 'desc' });
  });

  test('a row of a later page opens its detail panel', async () => {
    const page = await openDashboard();
    await goToPage(page, 2);
    const lease = live[15]; // every fifth lease has metadata
    await shows(page, hostsOf(live.slice(10, 20)), COUNT, 11);
    await page.click(`#leases tbody tr[data-index] >> text="${lease.hostname}"`);
    const panel = page.locator('#leases tr.detail-view');
    await panel.waitFor();
    const lines = await panel.locator('.detail-line').allInnerTexts();
    for (const line of [`Hostname: ${lease.hostname}`, `Ip: ${lease.ip}`, `Client Version: ${lease.clientVersion}`,
      `Pool: ${lease.pool}`, `DEPARTMENT: Dept${15 % 7}`]) {
      assert.ok(lines.includes(line), `${line} in ${JSON.stringify(lines)}`);
    }
    await page.click(`#leases tbody tr[data-index] >> text="${lease.hostname}"`);
    await panel.waitFor({ state: 'detached' });
  });

  test('Refresh asks for the page shown once, with the stats', async () => {
    const page = await openDashboard();
    await goToPage(page, 2);
    await shows(page, hostsOf(live.slice(10, 20)), COUNT, 11);
    // A client drops a lease of the first page.
    await server.dropLease(live[0].id);
    live = live.slice(1);
    const before = pageRequests().length;
    await page.click('button[name="refresh"]');
    await shows(page, hostsOf(live.slice(10, 20)), live.length, 11);
    await eventually(async () => assert.equal(await page.textContent('#licenses-issued'), live.length.toLocaleString('en-US')));
    // Give a second, unwanted request the time to show.
    await page.waitForTimeout(500);
    assert.deepEqual(pageRequests().slice(before).map((r) => r.query), [{ limit: '10', offset: '10' }]);
  });

  test('Revoke drops the leases selected on a page and reloads that page', async () => {
    const page = await openDashboard();
    await goToPage(page, 3);
    await shows(page, hostsOf(live.slice(20, 30)), live.length, 21);
    const revoked = [live[22], live[27]];
    for (const lease of revoked) {
      await page.check(`#leases tbody tr[data-uniqueid="${lease.id}"] input[name="btSelectItem"]`);
    }
    await page.click('#revoke');
    await page.locator('#revoke-dialog').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#revoke-dialog-text'), 'Revoke the 2 selected leases?');
    const before = pageRequests().length;
    await page.click('#revoke-confirm');
    live = live.filter((lease) => !revoked.includes(lease));
    await shows(page, hostsOf(live.slice(20, 30)), live.length, 21);
    assert.deepEqual(pageRequests().slice(before).map((r) => r.query), [{ limit: '10', offset: '20' }]);
    await eventually(async () => assert.equal(await page.textContent('#licenses-issued'), live.length.toLocaleString('en-US')));
    assert.ok(await page.locator('#revoke').isDisabled());
    const ids = new Set((await server.leases()).map((lease) => lease.id));
    assert.equal(ids.size, live.length);
    for (const lease of revoked) assert.ok(!ids.has(lease.id), `${lease.hostname} was revoked`);

    // Changing the page clears the selection, and Revoke with it.
    await page.check(`#leases tbody tr[data-uniqueid="${live[20].id}"] input[name="btSelectItem"]`);
    assert.ok(await page.locator('#revoke').isEnabled());
    await goToPage(page, 4);
    await shows(page, hostsOf(live.slice(30, 40)), live.length, 31);
    assert.ok(await page.locator('#revoke').isDisabled());
  });
});

test('at 10,000 live leases the table loads the whole list; one more switches it to server paging', async () => {
  const leases = generatedLeases(10000);
  const edge = new CorvaneServer();
  edge.saveLeases(leases);
  await edge.start();
  const own = await openContext(browser, edge);
  const requests = () => own.apiRequests.filter((r) => r.method === 'GET' && r.path === '/api/floating-licenses');
  try {
    const page = await openDashboard(edge, own.context);
    await eventually(async () => assert.equal(await pageInfo(page), 'Showing 1 to 10 of 10,000 rows'));
    assert.deepEqual(requests().map((r) => r.query), [{}]);
    assert.equal(await page.isVisible('#server-search-note'), false);

    const extra = await edge.createLease({ hostname: 'one-more', os: 'Linux', osVersion: '6.1' });
    await page.click('button[name="refresh"]');
    await eventually(async () => assert.equal(await pageInfo(page), 'Showing 1 to 10 of 10,001 rows'));
    assert.ok(await page.isVisible('#server-search-note'));
    assert.deepEqual(requests().at(-1).query, { limit: '10', offset: '0' });

    await edge.dropLease(extra.id);
    const before = requests().length;
    await page.click('button[name="refresh"]');
    await eventually(async () => assert.equal(await page.isVisible('#server-search-note'), false));
    await eventually(async () => assert.equal(await pageInfo(page), 'Showing 1 to 10 of 10,000 rows'));
    assert.deepEqual(requests().slice(before).map((r) => r.query), [{ limit: '10', offset: '0' }, {}]);
  } finally {
    await own.context.close();
    await edge.dispose();
  }
  assert.deepEqual(own.problems, []);
});
