// The dashboard of a server restored from a large generated saved list
// (CORVANE_BIG_LIST_LEASES, default 20,000; scripts/browser-200k runs it
// with 200,000): the first page shows within 2 seconds of the page load and
// a search result within 2 seconds of the typing, at desktop and phone size,
// with screenshots of both for a person to look at (saved beside the build,
// as the other screenshots). The times are printed as test diagnostics.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  CorvaneServer, generatedLeases, launchBrowser, openContext, screenshotDir, searchLeases, storeToken,
} from './harness.mjs';

const COUNT = Number(process.env.CORVANE_BIG_LIST_LEASES || 20000);
const BOUND_MS = 2000;
const POOLS = ['cad-pro', 'viewer', 'render'];
// The leases take the pools in turn; the seats make one pool's card read
// normal, one nearly full and one full, as on a busy site.
const perPool = (at) => Math.ceil((COUNT - at) / POOLS.length);
const POOLS_CONFIG = ['seats:', '  pools:', ...POOLS.flatMap((name, at) => [
  `    - name: ${name}`, `      seats: ${Math.ceil(perPool(at) * [1.5, 1.1, 1][at])}`])].join('\n');

const VIEWPORTS = [
  ['desktop', { viewport: { width: 1280, height: 800 } }],
  ['phone', { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true }],
];

let server;
let browser;
let leases;

before(async () => {
  assert.ok(Number.isInteger(COUNT) && COUNT > 10000, 'CORVANE_BIG_LIST_LEASES must be above 10,000');
  leases = generatedLeases(COUNT, { pools: POOLS });
  server = new CorvaneServer({ extraConfig: POOLS_CONFIG });
  server.saveLeases(leases);
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.dispose();
});

// The page's own clock (ms since its navigation began) at the first frame
// in which the table's pagination reads `text`.
async function shownAt(page, text) {
  const at = await page.waitForFunction((wanted) => {
    const info = document.querySelector('.pagination-info');
    return info?.textContent.trim() === wanted && performance.now();
  }, text, { polling: 'raf', timeout: 10000 });
  return at.jsonValue();
}

for (const [name, options] of VIEWPORTS) {
  test(`at ${COUNT} leases the first page and a search each show within 2 s (${name})`, async (t) => {
    const { context, problems, apiRequests } = await openContext(browser, server, options);
    await storeToken(context, server, await server.token());
    const page = await context.newPage();
    const dir = screenshotDir();

    await page.goto(new URL('index.html', server.baseUrl).href);
    const firstPageMs = Math.round(await shownAt(page, `Showing 1 to 10 of ${COUNT.toLocaleString('en-US')} rows`));
    const hostOf = (lease) => page.locator('#leases tbody tr[data-index]', { hasText: lease.hostname });
    await hostOf(leases[0]).waitFor();
    assert.ok(!apiRequests.some((r) => r.path === '/api/floating-licenses' && !('limit' in r.query)),
      'the whole list is never asked for');

    await page.waitForFunction(() => document.querySelector('#version-label').textContent !== '');
    await page.evaluate(() => document.fonts.ready);
    // A phone shows the cards first: scroll to the table.
    if (name === 'phone') {
      await page.locator('#server-search-note').evaluate((note) => note.scrollIntoView({ behavior: 'instant' }));
    }
    await page.screenshot({ path: join(dir, `big-list-${name}.png`), fullPage: name === 'desktop' });

    // One host name out of all: the last lease in slot order.
    const wanted = leases.at(-1);
    const text = wanted.hostname.toUpperCase();
    assert.deepEqual(searchLeases(leases, text), [wanted]);
    await page.locator('.search input').pressSequentially(text);
    const typed = await page.evaluate(() => performance.now());
    const searchMs = Math.round(await shownAt(page, 'Showing 1 to 1 of 1 rows') - typed);
    await hostOf(wanted).waitFor();
    await page.screenshot({ path: join(dir, `big-list-search-${name}.png`), fullPage: name === 'desktop' });

    t.diagnostic(`${name}: first page ${firstPageMs} ms after the page load, search result ${searchMs} ms after typing`);
    assert.ok(firstPageMs <= BOUND_MS, `the first page took ${firstPageMs} ms`);
    assert.ok(searchMs <= BOUND_MS, `the search took ${searchMs} ms`);

    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the window`);
    await context.close();
    assert.deepEqual(problems, []);
  });
}
