// Accessibility of both pages, checked by axe-core at desktop and phone
// size: no violation of "serious" or "critical" impact, with the dashboard
// showing pools, leases, a lease's detail and the usage chart. The whole
// report (every impact) is written beside the screenshots as axe-report.json
// and summed up in the test's diagnostics.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { CorvaneServer, launchBrowser, openContext, screenshotDir, signInToDashboard } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const requireFromWeb = createRequire(join(here, '..', '..', 'web', 'package.json'));
const AXE = readFileSync(requireFromWeb.resolve('axe-core/axe.min.js'), 'utf8');

const SIZES = {
  desktop: { viewport: { width: 1440, height: 900 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true },
};
const BLOCKING = new Set(['serious', 'critical']);

let browser;
let server;
const report = {};

before(async () => {
  browser = await launchBrowser();
  server = new CorvaneServer({ extraConfig: 'seats:\n  pools:\n    - name: cad-pro\n      seats: 4' });
  await server.start();
  for (let i = 1; i <= 3; i++) {
    await server.createLease({ hostname: `pc-${i}`, os: 'Linux', osVersion: '6.1',
      metadata: [{ key: 'product', value: 'cad-pro' }] });
  }
});

after(async () => {
  writeFileSync(join(screenshotDir(), 'axe-report.json'), JSON.stringify(report, null, 2));
  await browser?.close();
  await server?.dispose();
});

// axe-core run in the page (evaluate is not subject to the page's CSP).
async function audit(page) {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
}

function check(t, name, violations) {
  report[name] = violations;
  for (const v of violations) t.diagnostic(`${name}: ${v.impact} ${v.id} (${v.nodes.length}): ${v.help}`);
  const blocking = violations.filter((v) => BLOCKING.has(v.impact));
  assert.deepEqual(blocking, [], `${name}: serious or critical violations`);
}

for (const [size, options] of Object.entries(SIZES)) {
  test(`the sign-in page and the dashboard pass axe-core (${size})`, async (t) => {
    const session = await openContext(browser, server, options);
    const page = await session.context.newPage();
    await page.goto(new URL('login.html', server.baseUrl).href);
    check(t, `login-${size}`, await audit(page));

    await signInToDashboard(page, server);
    await page.locator('#usage-chart .u-over').waitFor();
    // A detail open, as an administrator reads one (a phone's card opens
    // by a tap on it).
    await page.click(size === 'desktop' ? '#leases tbody tr[data-index] a.detail-icon' : '#leases tbody .card-views');
    await page.locator('.lease-detail').waitFor();
    check(t, `dashboard-${size}`, await audit(page));

    if (size === 'desktop') {
      // Sorting by keyboard: the heading is reached and works with Enter.
      const heading = page.locator('#leases thead th[data-field="hostname"] .sortable');
      await heading.focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#leases thead th[data-field="hostname"]', 'aria-sort'), 'ascending');
    } else {
      // The cards sort by the picker.
      await page.selectOption('#lease-sort', 'hostname:desc');
      const hosts = await page.evaluate(() => window.$('#leases')
        .bootstrapTable('getData', { useCurrentPage: true }).map((row) => row.hostname));
      assert.deepEqual(hosts, ['pc-3', 'pc-2', 'pc-1']);
    }
    await session.context.close();
    assert.deepEqual(session.problems, []);
  });
}
