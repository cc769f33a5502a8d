// Seat pools: one card per pool beside the stats cards, with the seats in use
// and a bar that turns amber when the pool is nearly full and red when it is.
// Built from DOM nodes with text content only, so a pool name can never
// become markup. A card is a button that shows its pool's leases in the
// table; its refusal count runs since the server started, and says so.

import { displayValue, formatClock, formatCount } from './format.js';

// The server always names at least the "default" pool. That one alone and
// without a limit is a server with no pools configured, and then the page
// shows nothing of pools at all.
export function poolsListed(pools) {
  if (!Array.isArray(pools)) return false;
  if (pools.length !== 1) return true;
  const [only] = pools;
  return !(only?.name === 'default' && only?.seats === null);
}

const count = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const hasLimit = (pool) => typeof pool.seats === 'number' && Number.isFinite(pool.seats);

// "normal" below 80% of the seats, "high" from 80%, "full" when no seat is
// free (a pool of 0 seats is always full), "unlimited" without a limit.
export function seatLevel(pool) {
  if (!hasLimit(pool)) return 'unlimited';
  const inUse = count(pool.inUse);
  if (inUse >= pool.seats) return 'full';
  // Whole numbers, so 80% is exact: 4 of 5 is high, 79 of 99 is not.
  return inUse * 5 >= pool.seats * 4 ? 'high' : 'normal';
}

// Width of the bar in percent (null without a limit, which has no bar); a
// pool over its limit (seats lowered while leases were out) fills it once.
export function seatPercent(pool) {
  if (!hasLimit(pool)) return null;
  if (pool.seats <= 0) return 100;
  return Math.min(100, (count(pool.inUse) / pool.seats) * 100);
}

const BAR_CLASSES = { high: 'bg-warning', full: 'bg-danger' };

function element(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function seatBar(pool, level) {
  const name = displayValue(pool.name);
  const track = element('div', 'progress pool-bar');
  track.setAttribute('role', 'progressbar');
  track.setAttribute('aria-label', `Seats in use in ${name}`);
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', String(pool.seats));
  track.setAttribute('aria-valuetext', `${formatCount(count(pool.inUse))} of ${formatCount(pool.seats)}`);
  track.setAttribute('aria-valuenow', String(count(pool.inUse)));
  const bar = element('div', `progress-bar ${BAR_CLASSES[level] ?? ''}`.trim());
  bar.style.width = `${seatPercent(pool)}%`;
  track.append(bar);
  return track;
}

// The period of the pools' refusal counts: they start with the server.
export function deniedPeriod(startedAt) {
  if (typeof startedAt !== 'number' || !Number.isFinite(startedAt)) return 'since the server started';
  const today = new Date().toDateString() === new Date(startedAt * 1000).toDateString();
  const day = today ? '' : `${new Date(startedAt * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric' })} `;
  return `since ${day}${formatClock(startedAt)}`;
}

function poolCard(pool, { startedAt, pick }) {
  const name = displayValue(pool.name);
  const level = seatLevel(pool);
  // Two to a line on a phone, so that a few pools leave the table in sight.
  const column = element('div', 'col-6 col-lg-4 col-xl-3 pool-column');
  const card = element('div', 'card stat-card pool-card h-100');
  card.dataset.pool = name;
  card.dataset.level = level;
  const body = element('div', 'card-body');
  // The whole card takes the click (stretched-link); the name is its text.
  const title = element('button', 'pool-name pool-filter stretched-link text-truncate', name);
  title.type = 'button';
  title.title = `Show the leases of ${name}`;
  if (pick) title.addEventListener('click', () => pick(name));
  const use = element('div', 'stat-value pool-use');
  if (level === 'unlimited') {
    use.append(`${formatCount(pool.inUse)} `, element('small', 'stat-unit', 'no limit'));
  } else {
    use.textContent = `${formatCount(pool.inUse)} / ${formatCount(pool.seats)}`;
  }
  body.append(title, use);
  if (level !== 'unlimited') body.append(seatBar(pool, level));
  body.append(element('div', 'pool-note',
    `${formatCount(pool.offlineInUse)} offline · ${formatCount(pool.denied)} denied ${deniedPeriod(startedAt)}`));
  card.append(body);
  column.append(card);
  return column;
}

// Puts the cards of `pools` after the stats cards in `row`, in place of the
// ones shown before; none when no pools are listed.
// `startedAt` (Unix seconds, or null) labels the refusal counts; `pick(name)`
// runs when a card is pressed.
export function showPoolCards(row, pools, { startedAt = null, pick = null } = {}) {
  for (const old of row.querySelectorAll(':scope > .pool-column')) old.remove();
  if (poolsListed(pools)) row.append(...pools.map((pool) => poolCard(pool, { startedAt, pick })));
}
