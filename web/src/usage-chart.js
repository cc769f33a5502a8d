// The Usage section under the lease table: a chart of the peak in use per
// bucket, one line per pool (or the one picked) with its seats dashed and
// the refused takes as bars, range buttons, a pool selector and CSV
// downloads of what is shown. Hidden on a server that keeps no history.
//
// The chart element carries what it plots as JSON in data-plot, and in
// data-draws how often it was drawn, so that a test reads the numbers rather
// than the pixels.

import uPlot from 'uplot';
import {
  fetchCsv, fetchUsage, SignedOutError, UnreachableError, UsageUnavailableError,
} from './api.js';
import {
  displayValue, formatCount, formatDay, formatHour, formatTime,
} from './format.js';
import { poolsListed } from './pool-cards.js';
import {
  cutEvents, downloadName, EVENTS_LIMIT, eventsQuery, plotData, plotSummary, rangeAt, STEP_SECONDS, usageQuery,
} from './usage-data.js';

// The period each range covers, for the figures under the chart.
const RANGE_PERIODS = {
  '24h': 'the last 24 hours', '7d': 'the last 7 days', '30d': 'the last 30 days', '12m': 'the last 12 months',
};

// One colour per pool, by its place in the server's list, so a pool keeps
// its colour when it is picked on its own.
const LINE_COLOURS = ['#2451b3', '#13795b', '#c2410c', '#7c3aed', '#0e7490', '#be185d', '#4d7c0f', '#a16207'];
const SEATS_COLOUR = '#4b5563';
const REFUSED_COLOUR = '#dc3545';
const REFUSED_FILL = 'rgba(220, 53, 69, 0.45)';

// Counts are whole numbers: ticks only at whole steps.
const COUNT_STEPS = [1, 2, 5].flatMap((n) => [1, 10, 100, 1000, 10000, 100000, 1e6, 1e7, 1e8].map((m) => n * m))
  .sort((a, b) => a - b);

const narrowScreen = window.matchMedia('(max-width: 575.98px)');

const state = {
  range: '24h',
  pool: '', // '' is every pool
  pools: [],
  shown: null, // the range and pool of the chart on screen
  request: 0,
  draws: 0,
  chart: null,
};

const byId = (id) => document.getElementById(id);

function showAlert(text) {
  const alert = byId('usage-alert');
  alert.textContent = text;
  alert.hidden = text === '';
}

function lineLabel(name) {
  return poolsListed(state.pools) ? displayValue(name) : 'In use';
}

function colourOf(name) {
  const at = state.pools.findIndex((pool) => pool?.name === name);
  return LINE_COLOURS[(at === -1 ? state.pools.length : at) % LINE_COLOURS.length];
}

const AXIS_FONT = '12px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
const measureContext = document.createElement('canvas').getContext('2d');

// An axis as wide as its longest label ("1,000,000" must not lose digits),
// at least `least` pixels.
function axisSize(least) {
  return (u, values) => {
    if (!values || values.length === 0) return least;
    measureContext.font = AXIS_FONT;
    const widest = Math.max(...values.map((text) => measureContext.measureText(String(text)).width));
    return Math.max(least, Math.ceil(widest) + 14);
  };
}

function countAxis(scale, side, stroke) {
  return {
    scale,
    side,
    incrs: COUNT_STEPS,
    size: axisSize(side === 3 ? 44 : 36),
    font: AXIS_FONT,
    stroke,
    grid: { show: side === 3, stroke: '#eceef1', width: 1 },
    ticks: { show: false },
    values: (u, splits) => splits.map((n) => formatCount(n)),
  };
}

// Time ticks: "Mar-07" at local midnights (and for spans of days), else "3 PM".
function timeTicks(u, splits, axis, space, increment) {
  return splits.map((seconds) => {
    const date = new Date(seconds * 1000);
    const midnight = date.getHours() === 0 && date.getMinutes() === 0;
    return increment >= STEP_SECONDS.day || midnight ? formatDay(seconds) : formatHour(seconds);
  });
}

// Zero at the bottom; the top a little above the highest value (at least 1).
const fromZero = (u, min, max) => [0, Math.max(1, max) * 1.1];

// Legend values: the bucket under the pointer, and without a pointer on the
// chart the latest bucket. A bucket without refusals has no bar (null).
function latest(show) {
  return (u, v, series, idx) => {
    const values = u.data[series];
    return show(idx === null ? values[values.length - 1] : v);
  };
}

function chartOptions(plot, width) {
  const halfStep = STEP_SECONDS[plot.step] / 2;
  const value = latest((v) => formatCount(v ?? 0));
  const series = [
    { label: 'Time', value: latest((v) => (v === undefined ? '' : formatTime(v))) },
    ...plot.lines.map((line) => ({
      label: lineLabel(line.pool), scale: 'count', stroke: colourOf(line.pool), width: 2, value,
    })),
  ];
  if (plot.seats !== null) {
    series.push({
      label: 'Seats', scale: 'count', stroke: SEATS_COLOUR, width: 1.5, dash: [6, 4], points: { show: false }, value,
    });
  }
  series.push({
    label: 'Refused', scale: 'refused', stroke: REFUSED_COLOUR, fill: REFUSED_FILL, width: 1,
    paths: uPlot.paths.bars({ size: [0.7, 24] }), points: { show: false }, value,
  });
  return {
    width,
    height: narrowScreen.matches ? 220 : 300,
    series,
    scales: {
      // Half a bucket either side, so that the first and last bars are whole.
      x: { time: true, range: (u, min, max) => [min - halfStep, max + halfStep] },
      count: { range: fromZero },
      refused: { range: fromZero },
    },
    axes: [
      { stroke: '#6b7280', space: 64, grid: { show: false }, ticks: { stroke: '#d1d5db' }, values: timeTicks },
      countAxis('count', 3, '#6b7280'),
      countAxis('refused', 1, REFUSED_COLOUR),
    ],
    cursor: { drag: { x: false, y: false } },
    legend: { live: true },
  };
}

function chartData(plot) {
  const data = [plot.at, ...plot.lines.map((line) => line.peak)];
  if (plot.seats !== null) data.push(plot.at.map(() => plot.seats));
  data.push(plot.denials.map((n) => (n === 0 ? null : n)));
  return data;
}

function summaryText(plot, range) {
  const { highest, refused } = plotSummary(plot);
  const seats = plot.seats === null ? '' : ` of ${formatCount(plot.seats)} seats`;
  const where = plot.lines.length > 1 ? ' in one pool' : '';
  const period = RANGE_PERIODS[range] ?? 'this range';
  return `In ${period}: highest in use${where} ${formatCount(highest)}${seats} · ` +
    `refused ${formatCount(refused)}`;
}

// `silent` (a live refresh) leaves a chart that would look the same alone.
function render(plot, silent = false) {
  const holder = byId('usage-chart');
  const text = JSON.stringify(plot);
  if (silent && state.chart && holder.dataset.plot === text) return;
  holder.dataset.plot = text;
  holder.dataset.draws = String(++state.draws);
  state.chart?.destroy();
  state.chart = new uPlot(chartOptions(plot, holder.clientWidth), chartData(plot), holder);
  byId('usage-summary').textContent = summaryText(plot, state.range);
}

async function showUsage(silent = false) {
  const request = ++state.request;
  const range = { ...rangeAt(state.range, Date.now() / 1000), pool: state.pool || null };
  let rows;
  try {
    rows = await fetchUsage(usageQuery(range));
  } catch (error) {
    if (request !== state.request || error instanceof SignedOutError) return;
    if (error instanceof UsageUnavailableError) {
      byId('usage').hidden = true;
      return;
    }
    console.warn('Could not load the usage:', error.message);
    // The page's banner says the server is away; the chart stays as it was.
    if (error instanceof UnreachableError) return;
    byId('usage').hidden = false;
    showAlert('The usage could not be loaded. Refresh to try again.');
    return;
  }
  if (request !== state.request) return; // a newer range or pool was picked meanwhile
  byId('usage').hidden = false; // before drawing, so that the chart has a width
  showAlert('');
  state.shown = range;
  render(plotData(rows, range, state.pools, range.pool), silent);
}

function showPoolSelector() {
  const select = byId('usage-pool');
  const names = state.pools.map((pool) => displayValue(pool?.name));
  if (!names.includes(state.pool)) state.pool = '';
  const all = new Option('All pools', '');
  select.replaceChildren(all, ...names.map((name) => new Option(name, name)));
  select.value = state.pool;
  select.hidden = names.length < 2;
}

function pickRange(button) {
  state.range = button.dataset.range;
  for (const other of document.querySelectorAll('#usage-ranges [data-range]')) {
    other.classList.toggle('active', other === button);
    other.setAttribute('aria-pressed', String(other === button));
  }
  showUsage();
}

function save(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has taken the file by then; the URL only holds memory.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The notice under a cut events file, with a button for the events before it.
function showEventsCut(cut, range) {
  const notice = byId('events-cut');
  notice.hidden = !cut;
  if (!cut) return;
  const more = byId('events-more');
  if (cut.before === null) {
    byId('events-cut-text').textContent = `The file holds ${formatCount(EVENTS_LIMIT)} events, all of one ` +
      'second; not every event of that second is in it.';
    more.hidden = true;
    return;
  }
  byId('events-cut-text').textContent = `The file holds at most ${formatCount(EVENTS_LIMIT)} events: ` +
    `the newest, down to ${formatTime(cut.before + 1)}. The earlier events of the range are in the next file.`;
  more.hidden = false;
  more.onclick = () => downloadEvents(more, { ...range, to: cut.before });
}

async function downloadEvents(button, range) {
  const result = await download(button, `api/events?${eventsQuery(range)}`, 'events.csv', cutEvents);
  if (result) showEventsCut(result.cut ? result : null, range);
}

// Downloads `path`; `shape(text)` may change the file first ({ text, ... }).
// Answers what `shape` answered, or null when nothing was saved.
async function download(button, path, fallbackName, shape = null) {
  button.disabled = true;
  try {
    const { blob, disposition } = await fetchCsv(path);
    let shaped = null;
    let file = blob;
    if (shape) {
      shaped = shape(await blob.text());
      file = new Blob([shaped.text], { type: blob.type });
    }
    save(file, downloadName(disposition, fallbackName));
    showAlert('');
    return shaped ?? {};
  } catch (error) {
    if (error instanceof SignedOutError) return;
    console.warn('Could not download:', error.message);
    showAlert('The file could not be downloaded. Try again.');
    return null;
  } finally {
    button.disabled = false;
  }
}

// Events the server could not record (its history writer fell behind).
export function showEventsLost({ eventsLost, startedAt }) {
  const note = byId('usage-lost');
  note.hidden = !(eventsLost > 0);
  const since = startedAt === null ? 'since the server started' : `since ${formatTime(startedAt)}`;
  note.textContent = eventsLost > 0 ?
    `${formatCount(eventsLost)} lease events could not be recorded ${since}: the history is missing them.` : '';
}

export function setUpUsage() {
  for (const button of document.querySelectorAll('#usage-ranges [data-range]')) {
    button.addEventListener('click', () => pickRange(button));
  }
  byId('usage-pool').addEventListener('change', (event) => {
    state.pool = event.target.value;
    showUsage();
  });
  byId('usage-csv').addEventListener('click', (event) => {
    if (state.shown) download(event.currentTarget, `api/usage?${usageQuery(state.shown, true)}`, 'usage.csv');
  });
  byId('events-csv').addEventListener('click', (event) => {
    if (state.shown) downloadEvents(event.currentTarget, state.shown);
  });
  const holder = byId('usage-chart');
  new ResizeObserver(() => {
    state.chart?.setSize({ width: holder.clientWidth, height: narrowScreen.matches ? 220 : 300 });
  }).observe(holder);
}

// Shows the chart for the picked range and pool, with `pools` (the server's
// list, or null when it could not be had) for the selector and the seats.
// `silent`: a live refresh, which redraws only what changed.
export function loadUsage(pools, { silent = false } = {}) {
  if (Array.isArray(pools)) state.pools = pools;
  showPoolSelector();
  return showUsage(silent);
}
