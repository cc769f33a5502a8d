// The usage chart's arithmetic, run in Node against the module the bundle
// uses: the buckets a range covers, the queries, the rows laid out on every
// bucket (the server leaves out empty ones) and the downloaded file's name.

import assert from 'node:assert/strict';
import { test } from 'node:test';

const {
  downloadName, eventsQuery, plotData, plotSummary, rangeAt, usageQuery,
} = await import('../../web/src/usage-data.js');

const HOUR = 3600;
const DAY = 86400;
// Thu Dec 17 2026, 19:52:28 UTC.
const NOW = Date.UTC(2026, 11, 17, 19, 52, 28) / 1000;
const THIS_HOUR = Date.UTC(2026, 11, 17, 19) / 1000;
const TODAY = Date.UTC(2026, 11, 17) / 1000;

test('each range ends now, its first bucket a whole step that many buckets back', () => {
  const cases = [
    ['24h', 'hour', THIS_HOUR - 23 * HOUR],
    ['7d', 'hour', THIS_HOUR - (7 * 24 - 1) * HOUR],
    ['30d', 'hour', THIS_HOUR - (30 * 24 - 1) * HOUR],
    ['12m', 'day', TODAY - 364 * DAY],
  ];
  for (const [name, step, from] of cases) {
    assert.deepEqual(rangeAt(name, NOW + 0.75), { step, from, to: NOW }, name);
  }
  // On a bucket's first second that bucket is the last one.
  assert.deepEqual(rangeAt('24h', THIS_HOUR), { step: 'hour', from: THIS_HOUR - 23 * HOUR, to: THIS_HOUR });
});

test('the queries of the chart and of its two downloads', () => {
  const range = { step: 'hour', from: 100, to: 200 };
  const cases = [
    [usageQuery({ ...range, pool: null }), 'step=hour&from=100&to=200'],
    [usageQuery({ ...range, pool: 'cad pro&x' }, true), 'step=hour&from=100&to=200&pool=cad+pro%26x&format=csv'],
    [eventsQuery({ ...range, pool: null }), 'from=100&to=200&limit=100000&format=csv'],
    [eventsQuery({ ...range, pool: 'render' }), 'from=100&to=200&pool=render&limit=100000&format=csv'],
  ];
  for (const [query, expected] of cases) assert.equal(query, expected);
});

const row = (at, pool, peak, denials = 0) => ({ at, pool, peak, takes: 0, renews: 0, drops: 0, lapses: 0, denials });
const POOLS = [{ name: 'cad-pro', seats: 5 }, { name: 'render', seats: 2 }, { name: 'default', seats: null }];
const RANGE = { step: 'hour', from: THIS_HOUR - 3 * HOUR, to: NOW };

test('every bucket of the range is plotted; one the server left out is nothing in use', () => {
  const rows = [
    row(THIS_HOUR - 3 * HOUR, 'cad-pro', 4),
    row(THIS_HOUR - HOUR, 'cad-pro', 2),
    row(THIS_HOUR - HOUR, 'render', 2, 3),
    row(THIS_HOUR, 'render', 1, 1),
    row(THIS_HOUR, 'retired', 7), // a pool no longer configured
  ];
  const plot = plotData(rows, RANGE, POOLS, null);
  assert.deepEqual(plot, {
    step: 'hour',
    from: RANGE.from,
    to: NOW,
    pool: null,
    at: [0, 1, 2, 3].map((i) => RANGE.from + i * HOUR),
    lines: [
      { pool: 'cad-pro', peak: [4, 0, 2, 0] },
      { pool: 'render', peak: [0, 0, 2, 1] },
      { pool: 'default', peak: [0, 0, 0, 0] },
      { pool: 'retired', peak: [0, 0, 0, 7] },
    ],
    seats: null, // several pools in view
    denials: [0, 0, 3, 1],
  });
  assert.deepEqual(plotSummary(plot), { highest: 7, refused: 4 });
});

test('one pool: its line, its seats when it has a limit, its refusals', () => {
  const rows = [row(THIS_HOUR - HOUR, 'render', 2, 3), row(THIS_HOUR, 'cad-pro', 5, 9)];
  const cases = [
    // pools listed, pool picked, seats, render's line, refusals
    [POOLS, 'render', 2, [0, 0, 2, 0], [0, 0, 3, 0]],
    [POOLS, 'default', null, null, [0, 0, 0, 0]],
    // A server with one pool shows its seats without a pick.
    [[{ name: 'render', seats: 2 }], null, 2, [0, 0, 2, 0], [0, 0, 3, 9]],
  ];
  for (const [pools, picked, seats, renderLine, denials] of cases) {
    const plot = plotData(rows, RANGE, pools, picked);
    assert.equal(plot.seats, seats, `${picked}`);
    assert.deepEqual(plot.denials, denials, `${picked}`);
    const line = plot.lines.find((l) => l.pool === 'render');
    assert.deepEqual(line?.peak ?? null, renderLine, `${picked}`);
    if (picked) assert.deepEqual(plot.lines.map((l) => l.pool), [picked]);
  }
});

test('rows off the whole steps, out of order or odd still land on the chart', () => {
  const rows = [
    row(THIS_HOUR, 'default', 3),
    row(THIS_HOUR - 90 * 60, 'default', 1), // half past an hour
    { at: 'soon', pool: 'default', peak: 9 },
    { at: THIS_HOUR - HOUR, pool: 'default', peak: 'many', denials: null },
  ];
  const plot = plotData(rows, RANGE, [], null);
  assert.deepEqual(plot.at, [RANGE.from, RANGE.from + HOUR, THIS_HOUR - 90 * 60, THIS_HOUR - HOUR, THIS_HOUR]);
  assert.deepEqual(plot.lines, [{ pool: 'default', peak: [0, 0, 1, 0, 3] }]);
  assert.deepEqual(plot.denials, [0, 0, 0, 0, 0]);
  // No pools and no rows: still one line to draw.
  assert.deepEqual(plotData([], RANGE, [], null).lines, [{ pool: 'default', peak: [0, 0, 0, 0] }]);
});

test('a download is saved under the server\'s file name, never a path', () => {
  const cases = [
    ['attachment; filename="usage-hour-20261217.csv"', 'usage-hour-20261217.csv'],
    ['attachment; filename=events.csv', 'events.csv'],
    ["attachment; filename=\"x.csv\"; filename*=UTF-8''us%C3%A4ge.csv", 'usäge.csv'],
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ['attachment; filename="a\\\\b.csv"', 'b.csv'],
    ['attachment; filename=".."', 'fallback.csv'],
    ["attachment; filename*=UTF-8''%E0%A4%A.csv", 'fallback.csv'],
    ['attachment', 'fallback.csv'],
    [null, 'fallback.csv'],
  ];
  for (const [disposition, name] of cases) assert.equal(downloadName(disposition, 'fallback.csv'), name, `${disposition}`);
});

test('an events file at the limit gives up its oldest second whole, so the next file starts there', async () => {
  const { cutEvents } = await import('../../web/src/usage-data.js');
  const header = 'time,type,id,pool,ip,hostname,offline\r\n';
  const row = (at, host) => `${new Date(at * 1000).toISOString().replace('.000Z', 'Z')},take,x,p,10.0.0.1,${host},false\r\n`;
  // Newest first; a quoted host name may hold a comma and a line break.
  const rows = [row(1700000003, 'a'), row(1700000002, '"b,\r\nc"'), row(1700000001, 'd'), row(1700000001, 'e')];
  const text = header + rows.join('');
  assert.deepEqual(cutEvents(text, 5), { text, cut: false, before: null });
  assert.deepEqual(cutEvents(text, 4), { text: header + rows.slice(0, 2).join(''), cut: true, before: 1700000001 });
  const oneSecond = header + row(1700000001, 'a') + row(1700000001, 'b');
  assert.deepEqual(cutEvents(oneSecond, 2), { text: oneSecond, cut: true, before: null });
});

test('revoke names the first ten hosts, a dash for none, and how many more', async () => {
  const { revokeText } = await import('../../web/src/revoke-text.js');
  assert.deepEqual(revokeText(['pc-1']), { question: 'Revoke the selected lease?', hosts: ['pc-1'], more: '' });
  const many = Array.from({ length: 12 }, (_, i) => (i === 1 ? '' : `pc-${i}`));
  const { question, hosts, more } = revokeText(many);
  assert.equal(question, 'Revoke the 12 selected leases?');
  assert.deepEqual(hosts, ['pc-0', '—', ...many.slice(2, 10)]);
  assert.equal(more, 'and 2 more');
});
