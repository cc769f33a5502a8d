// The event log under the usage chart: the lease events newest first, by
// type, pool, host name and time range, a page at a time from the server
// (`api/events` with offset and limit). Built from DOM nodes with text
// content only. A revoke names the administrator who made it once the
// server records one (the column stays empty until then).

import { fetchEvents, SignedOutError, UnreachableError, UsageUnavailableError } from './api.js';
import { displayValue, formatCount, formatTime, isoTime } from './format.js';

export const PAGE_SIZE = 50;
const TYPE_NAMES = { take: 'Take', drop: 'Drop', revoke: 'Revoke', lapse: 'Lapse', deny: 'Refused' };

const state = { offset: 0, request: 0, pools: [], hostTimer: null };
const byId = (id) => document.getElementById(id);

// Seconds of a datetime-local value in the browser's zone, or null.
function inputSeconds(id) {
  const value = byId(id).value;
  if (!value) return null;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

// The query of the page shown: the filters, one more than a page (to tell
// whether an older page follows).
export function eventLogQuery({ type, pool, host, from, to, offset }, nowSeconds) {
  const query = new URLSearchParams();
  const end = to ?? Math.floor(nowSeconds);
  query.set('from', String(from ?? Math.max(0, end - 86400)));
  query.set('to', String(end));
  if (type) query.set('type', type);
  if (pool) query.set('pool', pool);
  const text = typeof host === 'string' ? host.trim() : '';
  if (text !== '') query.set('host', text);
  query.set('limit', String(PAGE_SIZE + 1));
  query.set('offset', String(offset));
  return query.toString();
}

function cell(text, title) {
  const td = document.createElement('td');
  td.textContent = text;
  if (title) td.title = title;
  return td;
}

function eventRow(event) {
  const tr = document.createElement('tr');
  tr.dataset.type = displayValue(event.type);
  const host = displayValue(event.hostname);
  tr.append(
    cell(formatTime(event.at), isoTime(event.at)),
    cell(TYPE_NAMES[event.type] ?? displayValue(event.type)),
    cell(displayValue(event.pool)),
    cell(host === '' ? '—' : host, host),
    cell(displayValue(event.ip)),
    cell(event.type === 'revoke' ? displayValue(event.admin) : ''),
  );
  tr.lastChild.className = 'event-admin';
  tr.children[3].className = 'col-host';
  return tr;
}

function showPage(events) {
  const rows = events.slice(0, PAGE_SIZE);
  const body = byId('event-log-rows');
  if (rows.length === 0) {
    const empty = cell('No events in this range', '');
    empty.colSpan = 6;
    body.replaceChildren(Object.assign(document.createElement('tr'), { className: 'event-empty' }));
    body.firstChild.append(empty);
  } else {
    body.replaceChildren(...rows.map(eventRow));
  }
  byId('event-log-newer').disabled = state.offset === 0;
  byId('event-log-older').disabled = events.length <= PAGE_SIZE;
  byId('event-log-info').textContent = rows.length === 0 ? '' :
    `Events ${formatCount(state.offset + 1)} to ${formatCount(state.offset + rows.length)}, newest first`;
}

// Asks for the page shown; `silent` (a live refresh) only on the first page,
// where new events arrive.
export async function loadEventLog({ silent = false } = {}) {
  if (silent && state.offset !== 0) return;
  const request = ++state.request;
  const query = eventLogQuery({
    type: byId('event-log-type').value, pool: byId('event-log-pool').value, host: byId('event-log-host').value,
    from: inputSeconds('event-log-from'), to: inputSeconds('event-log-to'), offset: state.offset,
  }, Date.now() / 1000);
  try {
    const events = await fetchEvents(query);
    if (request !== state.request) return;
    byId('event-log').hidden = false;
    byId('event-log-alert').hidden = true;
    showPage(events);
  } catch (error) {
    if (request !== state.request || error instanceof SignedOutError || error instanceof UnreachableError) return;
    if (error instanceof UsageUnavailableError) {
      byId('event-log').hidden = true;
      return;
    }
    console.warn('Could not load the events:', error.message);
    byId('event-log-alert').hidden = false;
  }
}

export function setEventLogPools(pools) {
  const select = byId('event-log-pool');
  const names = (Array.isArray(pools) ? pools : []).map((pool) => displayValue(pool?.name));
  const picked = select.value;
  select.replaceChildren(new Option('All pools', ''), ...names.map((name) => new Option(name, name)));
  select.value = names.includes(picked) ? picked : '';
  select.hidden = names.length < 2;
}

function fromStart() {
  state.offset = 0;
  loadEventLog();
}

export function setUpEventLog() {
  for (const id of ['event-log-type', 'event-log-pool', 'event-log-from', 'event-log-to']) {
    byId(id).addEventListener('change', fromStart);
  }
  byId('event-log-host').addEventListener('input', () => {
    clearTimeout(state.hostTimer);
    state.hostTimer = setTimeout(fromStart, 300);
  });
  byId('event-log-older').addEventListener('click', () => {
    state.offset += PAGE_SIZE;
    loadEventLog();
  });
  byId('event-log-newer').addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - PAGE_SIZE);
    loadEventLog();
  });
}
