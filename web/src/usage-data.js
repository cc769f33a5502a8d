// What the Usage chart asks the server for and what it plots: the ranges as
// bucket steps ending now, the query strings of the chart and its two CSV
// downloads, and the server's rows laid out on every bucket of the range
// (the server leaves out buckets in which nothing happened).

export const STEP_SECONDS = { minute: 60, hour: 3600, day: 86400 };

export const RANGES = {
  '24h': { step: 'hour', buckets: 24 },
  '7d': { step: 'hour', buckets: 7 * 24 },
  '30d': { step: 'hour', buckets: 30 * 24 },
  '12m': { step: 'day', buckets: 365 },
};

// The most events one download asks for, which is what the server allows.
export const EVENTS_LIMIT = 100000;

// The range `name` at `nowSeconds`: its step, the start of its first bucket
// and now. Buckets start at whole steps of Unix time, so the last one is the
// step now is in (still filling).
export function rangeAt(name, nowSeconds) {
  const { step, buckets } = RANGES[name];
  const size = STEP_SECONDS[step];
  const now = Math.floor(nowSeconds);
  const last = Math.floor(now / size) * size;
  return { step, from: last - (buckets - 1) * size, to: now };
}

export function usageQuery({ step, from, to, pool }, csv = false) {
  const query = new URLSearchParams({ step, from: String(from), to: String(to) });
  if (pool) query.set('pool', pool);
  if (csv) query.set('format', 'csv');
  return query.toString();
}

export function eventsQuery({ from, to, pool }) {
  const query = new URLSearchParams({ from: String(from), to: String(to) });
  if (pool) query.set('pool', pool);
  query.set('limit', String(EVENTS_LIMIT));
  query.set('format', 'csv');
  return query.toString();
}

const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const hasLimit = (pool) => typeof pool?.seats === 'number' && Number.isFinite(pool.seats);

// The pools that get a line: the one picked, else every pool the server
// lists and then any that only the rows name (a pool since removed from the
// configuration still has its history).
function lineNames(rows, pools, picked) {
  if (picked) return [picked];
  const names = [];
  const add = (name) => { if (typeof name === 'string' && !names.includes(name)) names.push(name); };
  for (const pool of pools) add(pool?.name);
  for (const row of rows) add(row.pool);
  if (names.length === 0) names.push('default');
  return names;
}

// What the chart shows for `rows` over `range`: the bucket starts, one
// line of peaks per pool, the picked pool's seats (null without a limit or
// without one pool in view) and the refusals of every pool in view added up.
// A bucket the server left out reads as nothing in use and nothing done.
// `picked` is the pool asked for, or null for all; a server with a single
// pool shows that one's seats too.
export function plotData(rows, range, pools, picked) {
  const size = STEP_SECONDS[range.step];
  const starts = new Set();
  for (let at = range.from; at <= range.to; at += size) starts.add(at);
  const valid = rows.filter((row) => typeof row.at === 'number' && Number.isFinite(row.at));
  for (const row of valid) starts.add(row.at);
  const at = [...starts].sort((a, b) => a - b);
  const index = new Map(at.map((start, i) => [start, i]));

  const names = lineNames(valid, pools, picked);
  const peaks = new Map(names.map((name) => [name, new Array(at.length).fill(0)]));
  const denials = new Array(at.length).fill(0);
  for (const row of valid) {
    const line = peaks.get(row.pool);
    if (!line) continue; // another pool than the one asked for
    const i = index.get(row.at);
    line[i] = Math.max(line[i], count(row.peak));
    denials[i] += count(row.denials);
  }

  const inView = picked ?? (pools.length === 1 ? pools[0]?.name : null);
  const pool = pools.find((p) => p?.name === inView);
  return {
    step: range.step,
    from: range.from,
    to: range.to,
    pool: picked,
    at,
    lines: names.map((name) => ({ pool: name, peak: peaks.get(name) })),
    seats: hasLimit(pool) ? pool.seats : null,
    denials,
  };
}

// The highest count in use on any line and the refusals, over the range.
export function plotSummary(plot) {
  const highest = Math.max(0, ...plot.lines.flatMap((line) => line.peak));
  const refused = plot.denials.reduce((sum, n) => sum + n, 0);
  return { highest, refused };
}

// The file name a download is saved under: the server's, from its
// Content-Disposition, else `fallback`. Only the last path part is kept, so
// a name can never point into another folder.
export function downloadName(disposition, fallback) {
  const text = typeof disposition === 'string' ? disposition : '';
  let name = null;
  const encoded = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(text);
  if (encoded) {
    try {
      name = decodeURIComponent(encoded[1].trim());
    } catch {
      name = null;
    }
  }
  name ??= /filename\s*=\s*"([^"]*)"/i.exec(text)?.[1] ?? /filename\s*=\s*([^;"\s]+)/i.exec(text)?.[1] ?? null;
  const base = name?.split(/[\\/]/).pop().trim();
  return base && base !== '.' && base !== '..' ? base : fallback;
}

// The events CSV's data rows: each row's start in `text` and its time (the
// first field, RFC 3339 UTC, as Unix seconds). Fields may be quoted and hold
// line breaks; the header row is skipped.
export function csvRows(text) {
  const rows = [];
  let quoted = false;
  let start = text.indexOf('\n') + 1;
  if (start === 0) return rows;
  for (let i = start; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (c === '\n' && !quoted) {
      const comma = text.indexOf(',', start);
      rows.push({ start, at: Date.parse(text.slice(start, comma === -1 ? i : comma)) / 1000 });
      start = i + 1;
    }
  }
  if (start < text.length) {
    const comma = text.indexOf(',', start);
    rows.push({ start, at: Date.parse(text.slice(start, comma === -1 ? text.length : comma)) / 1000 });
  }
  return rows;
}

// An events file of `limit` rows (newest first) may have been cut by the
// limit. Answers { text, cut, before }: when cut, the rows of its oldest
// second are taken off (that second may hold more events than the file
// has room for), so that the events up to `before` (inclusive) are exactly
// the rest. A file whose rows are all of one second is kept whole.
export function cutEvents(text, limit = EVENTS_LIMIT) {
  const rows = csvRows(text);
  if (rows.length < limit) return { text, cut: false, before: null };
  const oldest = rows[rows.length - 1].at;
  let first = rows.length - 1;
  while (first > 0 && rows[first - 1].at === oldest) first -= 1;
  if (first === 0 || !Number.isFinite(oldest)) return { text, cut: true, before: null };
  return { text: text.slice(0, rows[first].start), cut: true, before: oldest };
}
