// Measures a load of the dashboard (not a test; scripts/dashboard-load runs
// it): for each lease count, a server restored from a generated saved list,
// then at desktop and phone size the bytes transferred (static files and API
// apart, as Chromium counts them on the wire, with its Accept-Encoding) and
// the time from the navigation to the first rows. With --live MINUTES, the
// page at the largest count is then left open with its live refresh for
// that long, and the JavaScript heap (after a collection) printed each
// minute (CORVANE_LOAD_REFRESH_SECONDS: the refresh period, 10 by default).
//
//   node measure-load.mjs [--live MINUTES] COUNT...

import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CorvaneServer, launchBrowser, openContext } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const POOLS = ['cad-pro', 'viewer', 'render'];
const SIZES = {
  desktop: { viewport: { width: 1440, height: 900 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true },
};

function args(argv) {
  const at = argv.indexOf('--live');
  const live = at === -1 ? 0 : Number(argv.splice(at, 2)[1]);
  return { live, counts: argv.map(Number) };
}

async function startServer(count) {
  const config = ['seats:', '  pools:', ...POOLS.flatMap((name) => [`    - name: ${name}`,
    `      seats: ${count}`])].join('\n');
  const server = new CorvaneServer({ extraConfig: config });
  const made = mkdtempSync(join(tmpdir(), 'corvane-leases-'));
  execFileSync('python3', [join(here, '..', '..', 'bench', 'gen_leases.py'), String(count), made,
    '--seat-pools', POOLS.join(',')]);
  copyFileSync(join(made, 'floating_licenses.json'), join(server.dir, 'floating_licenses.json'));
  rmSync(made, { recursive: true, force: true });
  const started = Date.now();
  await server.start();
  return { server, restoreMs: Date.now() - started };
}

// Bytes on the wire per request, from the DevTools protocol.
async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  const bytes = { files: 0, api: 0, list: [] };
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, {
    url: new URL(e.response.url).pathname, encoding: e.response.headers['content-encoding'] ?? '',
  }));
  cdp.on('Network.loadingFinished', (e) => {
    const r = urls.get(e.requestId);
    if (!r || !r.url.startsWith('/')) return; // data: URLs cost nothing
    if (r.url.startsWith('/api/')) bytes.api += e.encodedDataLength;
    else bytes.files += e.encodedDataLength;
    bytes.list.push(`${r.url} ${e.encodedDataLength}${r.encoding ? ` (${r.encoding})` : ''}`);
  });
  return { cdp, bytes };
}

async function firstRowsMs(page) {
  const at = await page.waitForFunction(() => document.querySelector('#leases tbody tr[data-index]') &&
    document.querySelector('.pagination-info') && performance.now(), null, { polling: 'raf', timeout: 60000 });
  return Math.round(await at.jsonValue());
}

async function heapMb(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return (usedSize / 1048576).toFixed(1);
}

async function measure(browser, server, count, live) {
  for (const [size, options] of Object.entries(SIZES)) {
    const keepOpen = live > 0 && size === 'desktop';
    const every = Number(process.env.CORVANE_LOAD_REFRESH_SECONDS || 10);
    const session = await openContext(browser, server, { ...options, refreshSeconds: keepOpen ? every : 0 });
    const setup = await session.context.newPage();
    await setup.goto(new URL('login.html', server.baseUrl).href);
    await setup.evaluate((token) => localStorage.setItem('accessToken', token), await server.token());
    await setup.close();
    const page = await session.context.newPage();
    const { cdp, bytes } = await countBytes(page);
    await page.goto(new URL('index.html', server.baseUrl).href);
    const rowsMs = await firstRowsMs(page);
    await page.waitForLoadState('networkidle');
    const loadMs = Math.round(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    console.log(`${count} leases, ${size}: files ${bytes.files} B, API ${bytes.api} B, ` +
      `first rows ${rowsMs} ms, load event ${loadMs} ms, heap ${await heapMb(cdp)} MiB`);
    if (process.env.CORVANE_LOAD_LIST) console.log(`  ${bytes.list.join('\n  ')}`);
    if (keepOpen) {
      for (let minute = 1; minute <= live; minute++) {
        await page.waitForTimeout(60000);
        console.log(`  live refresh, ${minute} min: heap ${await heapMb(cdp)} MiB, ${await page.textContent('#updated-at')}`);
      }
    }
    await session.context.close();
  }
}

async function main() {
  const { live, counts } = args(process.argv.slice(2));
  const browser = await launchBrowser();
  try {
    for (const [i, count] of counts.entries()) {
      const { server, restoreMs } = await startServer(count);
      console.log(`${count} leases restored in ${restoreMs} ms`);
      try {
        await measure(browser, server, count, i === counts.length - 1 ? live : 0);
      } finally {
        await server.dispose();
      }
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
