// The Usage section under the lease table: a chart of the peak in use per
// bucket, one line per pool (or the one picked) with its seats dashed and
// the refused takes as bars, range buttons, a pool selector and CSV
// downloads of what is shown. Hidden on a server that keeps no history.
//
// The chart element carries what it plots as JSON in data-plot, and in
// data-draws how often it was drawn, so that a test reads the numbers rather
// than the pixels.

import uPlot from 'uplot';
import { fetchCsv, fetchUsage, SignedOutError, UsageUnavailableError } from './api.js';
import { displayValue, formatDay, formatHour, formatTime } from './format.js';
import { poolsListed } from './pool-cards.js';
import {
  downloadName, eventsQuery, plotData, plotSummary, rangeAt, STEP_SECONDS, usageQuery,
} from './usage-data.js';

// One colour per pool, by its place in the server's list, so a pool keeps
// its colour when it is picked on its own.
const LINE_COLOURS = ['#2451b3', '#13795b', '#c2410c', '#7c3aed', '#0e7490', '#be185d', '#4d7c0f', '#a16207'];
const SEATS_COLOUR = '#4b5563';
const REFUSED_COLOUR = '#dc3545';
const REFUSED_FILL = 'rgba(220, 53, 69, 0.45)';

// Counts are whole numbers: ticks only at whole steps.
const COUNT_STEPS = [1, 2, 5].flatMap((n) => [1, 10, 100, 1000, 10000, 100000].map((m) => n * m))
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

function countAxis(scale, side, stroke) {
  return {
    scale,
    side,
    incrs: COUNT_STEPS,
    size: side === 3 ? 44 : 36,
    stroke,
    grid: { show: side === 3, stroke: '#eceef1', width: 1 },
    ticks: { show: false },
    values: (u, splits) => splits.map((n) => String(n)),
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
  const value = latest((v) => String(v ?? 0));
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

function summaryText(plot) {
  const { highest, refused } = plotSummary(plot);
  const seats = plot.seats === null ? '' : ` of ${plot.seats} seats`;
  const where = plot.lines.length > 1 ? ' in one pool' : '';
  return `Highest in use${where}: ${highest}${seats} · Refused: ${refused}`;
}

function render(plot) {
  const holder = byId('usage-chart');
  holder.dataset.plot = JSON.stringify(plot);
  holder.dataset.draws = String(++state.draws);
  state.chart?.destroy();
  state.chart = new uPlot(chartOptions(plot, holder.clientWidth), chartData(plot), holder);
  byId('usage-summary').textContent = summaryText(plot);
}

async function showUsage() {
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
    byId('usage').hidden = false;
    showAlert('The usage could not be loaded. Refresh to try again.');
    return;
  }
  if (request !== state.request) return; // a newer range or pool was picked meanwhile
  byId('usage').hidden = false; // before drawing, so that the chart has a width
  showAlert('');
  state.shown = range;
  render(plotData(rows, range, state.pools, range.pool));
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

async function download(button, path, fallbackName) {
  button.disabled = true;
  try {
    const { blob, disposition } = await fetchCsv(path);
    save(blob, downloadName(disposition, fallbackName));
    showAlert('');
  } catch (error) {
    if (error instanceof SignedOutError) return;
    console.warn('Could not download:', error.message);
    showAlert('The file could not be downloaded. Try again.');
  } finally {
    button.disabled = false;
  }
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
    if (state.shown) download(event.currentTarget, `api/events?${eventsQuery(state.shown)}`, 'events.csv');
  });
  const holder = byId('usage-chart');
  new ResizeObserver(() => {
    state.chart?.setSize({ width: holder.clientWidth, height: narrowScreen.matches ? 220 : 300 });
  }).observe(holder);
}

// Shows the chart for the picked range and pool, with `pools` (the server's
// list, or null when it could not be had) for the selector and the seats.
export function loadUsage(pools) {
  if (Array.isArray(pools)) state.pools = pools;
  showPoolSelector();
  return showUsage();
}
