// Seat pools: one card per pool beside the stats cards, with the seats in use
// and a bar that turns amber when the pool is nearly full and red when it is.
// Built from DOM nodes with text content only, so a pool name can never
// become markup. A card is a button that shows its pool's leases in the
// table; its refusal count runs since the server started, and says so.
// A pool with rules also shows its reservations as a second segment of the
// bar, a line per rule with its use and how soon the pool ends.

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

const rules = (list) => (Array.isArray(list) ? list : []);

// Reserved seats nobody has taken yet: free, but not for everyone.
export function reservedFree(pool) {
  return rules(pool.reserved).reduce((sum, rule) => sum + Math.max(0, count(rule.seats) - count(rule.inUse)), 0);
}

// Width in percent of the reserved segment, in the room the used seats leave.
export function reservedPercent(pool) {
  if (!hasLimit(pool) || pool.seats <= 0) return 0;
  const room = Math.max(0, pool.seats - count(pool.inUse));
  return (Math.min(room, reservedFree(pool)) / pool.seats) * 100;
}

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
  const held = reservedFree(pool);
  const valueText = `${formatCount(count(pool.inUse))} of ${formatCount(pool.seats)}`;
  track.setAttribute('aria-valuetext', held > 0 ? `${valueText}, ${formatCount(held)} more reserved` : valueText);
  track.setAttribute('aria-valuenow', String(count(pool.inUse)));
  const bar = element('div', `progress-bar ${BAR_CLASSES[level] ?? ''}`.trim());
  bar.style.width = `${seatPercent(pool)}%`;
  track.append(bar);
  const reservedWidth = reservedPercent(pool);
  if (reservedWidth > 0) {
    const reserved = element('div', 'progress-bar pool-bar-reserved');
    reserved.style.width = `${reservedWidth}%`;
    reserved.title = `${formatCount(held)} reserved ${held === 1 ? 'seat' : 'seats'} free`;
    track.append(reserved);
  }
  return track;
}

// One line per reservation and maximum, and for the offline limit.
export function ruleLines(pool) {
  const lines = [
    ...rules(pool.reserved).map((rule) =>
      `${displayValue(rule.group)}: ${formatCount(count(rule.inUse))} of ${formatCount(count(rule.seats))} reserved`),
    ...rules(pool.max).map((rule) =>
      `${displayValue(rule.group)}: ${formatCount(count(rule.inUse))} of max ${formatCount(count(rule.seats))}`),
  ];
  if (typeof pool.offlineSeats === 'number') {
    lines.push(`offline: ${formatCount(count(pool.offlineInUse))} of ${formatCount(pool.offlineSeats)}`);
  }
  return lines;
}

const DAY = 86400;
const SOON = 30 * DAY;

function inTime(seconds) {
  if (seconds >= 2 * DAY) return `in ${formatCount(Math.floor(seconds / DAY))} days`;
  if (seconds >= DAY) return 'in 1 day';
  const hours = Math.max(1, Math.ceil(seconds / 3600));
  return `in ${hours} ${hours === 1 ? 'hour' : 'hours'}`;
}

const onDate = (seconds) => new Date(seconds * 1000).toLocaleDateString(undefined,
  { year: 'numeric', month: 'short', day: 'numeric' });

// The pool's validity as a line and its level: "ended" (red, takes are
// refused), "soon" (amber, under 30 days left), "later"; null when it never
// ends and has begun. `now` is Unix seconds.
export function validity(pool, now = Date.now() / 1000) {
  const from = pool.validFrom;
  const until = pool.validUntil;
  if (typeof from === 'number' && now < from) return { level: 'ended', text: `starts ${inTime(from - now)}` };
  if (typeof until !== 'number') return null;
  if (now >= until) return { level: 'ended', text: 'ended' };
  if (until - now < SOON) return { level: 'soon', text: `ends ${inTime(until - now)}` };
  return { level: 'later', text: `ends ${onDate(until)}` };
}

// Whole class names, so that the style build's scan of the sources keeps them.
const VALID_CLASSES = { soon: 'pool-valid-soon', ended: 'pool-valid-ended' };

function ruleList(pool) {
  const lines = ruleLines(pool);
  const valid = validity(pool);
  if (lines.length === 0 && !valid) return null;
  const list = element('ul', 'pool-rules');
  for (const line of lines) list.append(element('li', 'pool-rule', line));
  if (valid) {
    const item = element('li', `pool-valid ${VALID_CLASSES[valid.level] ?? ''}`.trim(), valid.text);
    item.dataset.level = valid.level;
    const dates = [pool.validFrom, pool.validUntil].map((s) => (typeof s === 'number' ? onDate(s) : '…'));
    item.title = `Valid ${dates.join(' – ')}`;
    list.append(item);
  }
  return list;
}

// The refusals by reason, "3 full · 1 max", for the note's tooltip.
function deniedReasons(pool) {
  const reasons = pool.deniedByReason;
  if (!reasons || typeof reasons !== 'object') return '';
  return Object.entries(reasons).map(([reason, n]) => `${formatCount(count(n))} ${reason}`).join(' · ');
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
  const list = ruleList(pool);
  if (list) body.append(list);
  const note = element('div', 'pool-note',
    `${formatCount(pool.offlineInUse)} offline · ${formatCount(pool.denied)} denied ${deniedPeriod(startedAt)}`);
  const reasons = deniedReasons(pool);
  if (reasons) note.title = reasons;
  body.append(note);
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
