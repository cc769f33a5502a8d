// The dashboard's formatting rules, run in Node against the same modules the
// bundle uses: times in a fixed zone (the lease table's and the usage chart's
// axis), the label form, the metadata order, and when seat pools show and how
// full a pool reads.

import assert from 'node:assert/strict';
import { test } from 'node:test';

process.env.TZ = 'UTC';
const {
  formatCount, formatDay, formatHour, formatTime, isoTime, labelForm, sortedMetadata,
} = await import('../../web/src/format.js');
const {
  poolsListed, reservedPercent, seatLevel, seatPercent, validity,
} = await import('../../web/src/pool-cards.js');

test('times name their zone, on the clock of the locale, with the full UTC time for hovering', () => {
  const cases = [
    [Date.UTC(2025, 2, 7, 15, 5) / 1000, 'Mar 07, 2025, 3:05 PM UTC', '07 Mar 2025, 15:05 UTC'],
    [Date.UTC(2025, 0, 1, 0, 0) / 1000, 'Jan 01, 2025, 12:00 AM UTC', '01 Jan 2025, 00:00 UTC'],
    [Date.UTC(2024, 11, 31, 12, 59, 59) / 1000, 'Dec 31, 2024, 12:59 PM UTC', '31 Dec 2024, 12:59 UTC'],
    [Date.UTC(2024, 1, 29, 23, 1) / 1000, 'Feb 29, 2024, 11:01 PM UTC', '29 Feb 2024, 23:01 UTC'],
    [0, 'Jan 01, 1970, 12:00 AM UTC', '01 Jan 1970, 00:00 UTC'],
  ];
  for (const [seconds, us, gb] of cases) {
    // Narrow spaces some platforms put before AM/PM read as spaces here.
    assert.equal(formatTime(seconds, 'en-US').replace(/\s/g, ' '), us, `${seconds}`);
    assert.equal(formatTime(seconds, 'en-GB').replace(/\s/g, ' '), gb, `${seconds}`);
  }
  assert.equal(isoTime(Date.UTC(2025, 2, 7, 15, 5) / 1000), '2025-03-07T15:05:00Z');
  assert.equal(isoTime('soon'), '');
});

test('the usage chart\'s axis reads "Mar-07" and "3 PM"', () => {
  const cases = [
    [Date.UTC(2025, 2, 7, 15, 5) / 1000, 'Mar-07', '3 PM'],
    [Date.UTC(2025, 0, 1, 0, 0) / 1000, 'Jan-01', '12 AM'],
    [Date.UTC(2024, 11, 31, 12, 59) / 1000, 'Dec-31', '12 PM'],
    [Date.UTC(2030, 9, 9, 9, 0) / 1000, 'Oct-09', '9 AM'],
  ];
  for (const [seconds, day, hour] of cases) {
    assert.equal(formatDay(seconds), day, `${seconds}`);
    assert.equal(formatHour(seconds), hour, `${seconds}`);
  }
});

test('values that are not times are shown as they came', () => {
  for (const [value, text] of [['soon', 'soon'], [null, ''], [1e300, '1e+300']]) {
    assert.equal(formatTime(value), text);
  }
});

test('the label form spaces words and raises the first letter', () => {
  const cases = [
    ['osVersion', 'Os Version'],
    ['clientVersion', 'Client Version'],
    ['createdAt', 'Created At'],
    ['ip', 'Ip'],
    ['hostname', 'Hostname'],
    ['', ''],
    ['ID', 'ID'],
    ['HTTPServer', 'HTTP Server'],
    ['someValue', 'Some Value'],
    ['already Spaced', 'Already Spaced'],
    ['10.0.19045', '10.0.19045'],
    ['élanVital', 'Élan Vital'],
    ['a  b', 'A b'],
  ];
  for (const [name, label] of cases) assert.equal(labelForm(name), label, name);
});

test('metadata is ordered by character codes, stably, with odd entries tolerated', () => {
  const entries = [
    { key: 'beta', value: '1' }, { key: 'Zulu', value: '2' }, { key: 'alpha', value: '3' },
    { key: 'beta', value: '4' }, null, { key: 7, value: null },
  ];
  assert.deepEqual(sortedMetadata(entries), [
    { key: '7', value: '' }, { key: 'Zulu', value: '2' }, { key: 'alpha', value: '3' },
    { key: 'beta', value: '1' }, { key: 'beta', value: '4' },
  ]);
  assert.deepEqual(sortedMetadata(null), []);
});

test('pools show unless the server names only "default" without a limit', () => {
  const unlimitedDefault = { name: 'default', seats: null, inUse: 3, offlineInUse: 0, denied: 0 };
  const cases = [
    [[unlimitedDefault], false],
    [[{ ...unlimitedDefault, seats: 10 }], true], // "default" itself listed
    [[{ ...unlimitedDefault, name: 'cad-pro' }], true],
    [[{ name: 'cad-pro', seats: 5 }, unlimitedDefault], true],
    [[unlimitedDefault, unlimitedDefault], true],
    [null, false],
    [{ name: 'default', seats: null }, false],
  ];
  for (const [pools, listed] of cases) assert.equal(poolsListed(pools), listed, JSON.stringify(pools));
});

test('a pool reads normal below 80% of its seats, high from 80%, full without a free seat', () => {
  const cases = [
    // seats, inUse, level, bar width in percent
    [25, 0, 'normal', 0],
    [25, 18, 'normal', 72],
    [25, 20, 'high', 80],
    [5, 4, 'high', 80],
    [99, 79, 'normal', 79.7979797979798],
    [99, 80, 'high', 80.8080808080808],
    [25, 24, 'high', 96],
    [25, 25, 'full', 100],
    [1, 1, 'full', 100],
    [1, 0, 'normal', 0],
    [0, 0, 'full', 100], // no seats at all
    [3, 5, 'full', 100], // seats lowered while leases were out
    [null, 7, 'unlimited', null],
  ];
  for (const [seats, inUse, level, percent] of cases) {
    const pool = { name: 'p', seats, inUse };
    assert.equal(seatLevel(pool), level, `${inUse} of ${seats}`);
    assert.equal(seatPercent(pool), percent, `${inUse} of ${seats}`);
  }
});

test('a pool\'s end: amber under 30 days, red once ended or before it starts', () => {
  const now = 1_800_000_000;
  const day = 86400;
  const cases = [
    [{}, null],
    [{ validFrom: null, validUntil: null }, null],
    [{ validFrom: now - day }, null],
    [{ validUntil: now + 12.5 * day }, ['soon', 'ends in 12 days']],
    [{ validUntil: now + 30 * day - 1 }, ['soon', 'ends in 29 days']],
    [{ validUntil: now + 1.5 * day }, ['soon', 'ends in 1 day']],
    [{ validUntil: now + 2 * 3600 + 1 }, ['soon', 'ends in 3 hours']],
    [{ validUntil: now + 60 }, ['soon', 'ends in 1 hour']],
    [{ validUntil: now }, ['ended', 'ended']], // at validUntil the pool has ended
    [{ validUntil: now - 400 * day }, ['ended', 'ended']],
    [{ validFrom: now + 3 * day, validUntil: now + 90 * day }, ['ended', 'starts in 3 days']],
  ];
  for (const [dates, expected] of cases) {
    const shown = validity(dates, now);
    assert.deepEqual(shown && [shown.level, shown.text], expected, JSON.stringify(dates));
  }
  assert.equal(validity({ validUntil: now + 30 * day }, now).level, 'later');
});

test('the reserved segment fills only the room the seats in use leave', () => {
  const cases = [
    // seats, inUse, reservations [seats, inUse], percent
    [10, 6, [[3, 2]], 10],
    [10, 0, [[3, 0], [2, 0]], 50],
    [10, 9, [[3, 0]], 10], // only one seat is left to show
    [10, 10, [[3, 0]], 0],
    [10, 4, [[3, 5]], 0], // a reservation fuller than its seats holds nothing back
    [0, 0, [], 0],
    [null, 3, [[2, 0]], 0],
  ];
  for (const [seats, inUse, reserved, percent] of cases) {
    const pool = { seats, inUse, reserved: reserved.map(([s, n]) => ({ group: 'g', seats: s, inUse: n })) };
    assert.equal(reservedPercent(pool), percent, JSON.stringify([seats, inUse, reserved]));
  }
  assert.equal(reservedPercent({ seats: 10, inUse: 2 }), 0, 'a pool without rules');
});
