// The dashboard: stats cards, seat-pool cards, version label, the lease table
// with its detail panels, revoking selected leases on the server, and the
// usage chart. The table holds the whole list while the stats count at most
// SERVER_PAGING_ABOVE live leases, and asks the server for each page above.
// When the server cannot be reached the figures shown stay, marked stale
// (connection.js): the table never reads "No leases" unless the server said so.

import $ from 'jquery';
import Modal from 'bootstrap/js/src/modal.js';
import {
  fetchHealth, fetchLeasePage, fetchLeases, fetchPools, fetchStats, revokeLease, SignedOutError,
} from './api.js';
import { isAway, setUpConnection } from './connection.js';
import { displayValue, formatCount, formatTime, isoTime, osText } from './format.js';
import { leaseDetail } from './lease-detail.js';
import { pageQuery, serverPagingFor, serverSorts } from './lease-pages.js';
import { markUpdated, startLiveRefresh } from './live-refresh.js';
import { poolsListed, showPoolCards } from './pool-cards.js';
import { clearStorage } from './session.js';
import { loadUsage, setUpUsage, showEventsLost } from './usage-chart.js';
import { revokeText } from './revoke-text.js';
import { loadEventLog, setEventLogPools, setUpEventLog } from './event-log.js';

// Leases as the server sent them, by id: the detail panel shows these, not
// the table rows, which also carry display values and the table's own state.
let leasesById = new Map();

// The lease table: whether it pages on the server, whether the Pool column
// shows, the page request in flight (server paging), which a newer one
// cancels so that a slow answer never replaces a newer page, whether the
// page is being asked for by the dashboard rather than the Refresh button,
// the pool picked over the table ('' for every pool), whether the rows shown
// are the server's answer (`loaded`) and the last page it answered (server
// paging), shown again, stale, when a page gets no answer.
const table = {
  $el: null,
  serverPaging: false,
  poolsShown: false,
  pageRequest: null,
  reloadingPage: false,
  pool: '',
  loaded: false,
  failed: false,
  lastPage: null,
};

// Asks the server again for the page shown. The table's refresh method
// also fires its Refresh event, which must not start another reload.
// `silent`: without the loading overlay (a live refresh).
function reloadPage(silent = false) {
  table.reloadingPage = true;
  try {
    table.$el.bootstrapTable('refresh', { silent });
  } finally {
    table.reloadingPage = false;
  }
}

function setText(id, text) {
  const element = document.getElementById(id);
  element.classList.remove('placeholder-glow');
  element.textContent = text;
  return element;
}

// Answers the stats, or null when they could not be had.
async function loadStats() {
  try {
    const stats = await fetchStats();
    setText('version-label', `v${displayValue(stats.version)}`);
    setText('licenses-issued', formatCount(stats.totalFloatingClients));
    const duration = setText('lease-duration', `${formatCount(stats.leaseDuration)} `);
    const unit = document.createElement('small');
    unit.className = 'stat-unit';
    unit.textContent = 'SECS';
    duration.append(unit);
    return stats;
  } catch (error) {
    // 401 has already left the page; anything else keeps the placeholders.
    if (!(error instanceof SignedOutError)) console.warn('Could not load the stats:', error.message);
    return null;
  }
}

// Under the lease duration: when the server last read its configuration (at
// start or by a reload), so an admin can tell whether an edit is in force.
function showConfigLoaded(loadedAt) {
  const line = document.getElementById('config-loaded');
  line.hidden = loadedAt === null;
  if (loadedAt === null) return;
  line.textContent = `Configuration loaded ${formatTime(loadedAt)}`;
  line.title = isoTime(loadedAt);
}

// Pool cards and the Pool column appear only on a server with pools listed.
// Answers the pools, or null when they could not be had.
async function loadPools() {
  try {
    const noHealth = { startedAt: null, loadedAt: null, eventsLost: 0 };
    const [pools, health] = await Promise.all([fetchPools(), fetchHealth().catch(() => noHealth)]);
    showPoolCards(document.getElementById('stat-cards'), pools, { startedAt: health.startedAt, pick: pickPool });
    showEventsLost(health);
    showConfigLoaded(health.loadedAt);
    table.poolsShown = poolsListed(pools);
    table.$el.bootstrapTable(table.poolsShown ? 'showColumn' : 'hideColumn', 'poolText');
    showPoolPicker(table.poolsShown ? pools : []);
    markPickedCard();
    return pools;
  } catch (error) {
    // As with the stats: 401 has already left the page, anything else keeps
    // what is shown (nothing, on a server that has no pools to report).
    if (!(error instanceof SignedOutError)) console.warn('Could not load the seat pools:', error.message);
    return null;
  }
}

function tableRow(lease) {
  return {
    ...lease,
    osText: osText(lease),
    poolText: displayValue(lease.pool),
    createdAtText: formatTime(lease.createdAt),
    updatedAtText: formatTime(lease.updatedAt),
    expiresAtText: formatTime(lease.expiresAt),
    // Cell titles (shown on hover): the whole host name, the times in UTC.
    _hostname_title: displayValue(lease.hostname),
    _createdAtText_title: isoTime(lease.createdAt),
    _updatedAtText_title: isoTime(lease.updatedAt),
    _expiresAtText_title: isoTime(lease.expiresAt),
  };
}

// The pool picker over the table: every pool the server lists, shown only on
// a server with pools.
function showPoolPicker(pools) {
  const select = document.getElementById('lease-pool');
  const names = pools.map((pool) => displayValue(pool?.name));
  if (table.pool !== '' && !names.includes(table.pool)) names.push(table.pool);
  select.replaceChildren(new Option('All pools', ''), ...names.map((name) => new Option(name, name)));
  select.value = table.pool;
  document.getElementById('lease-pool-field').hidden = pools.length === 0;
}

// The card of the pool picked stands out (aria-current), as the picker says.
function markPickedCard() {
  for (const card of document.querySelectorAll('#stat-cards .pool-card')) {
    if (table.pool !== '' && card.dataset.pool === table.pool) card.setAttribute('aria-current', 'true');
    else card.removeAttribute('aria-current');
  }
}

// Browser paging filters the rows it holds; server paging asks for the pool.
function applyPool() {
  markPickedCard();
  if (table.serverPaging) {
    table.$el.bootstrapTable('selectPage', 1);
    reloadPage();
  } else {
    table.$el.bootstrapTable('filterBy', table.pool === '' ? {} : { poolText: table.pool });
  }
}

function pickPool(name) {
  table.pool = name;
  const select = document.getElementById('lease-pool');
  if (![...select.options].some((option) => option.value === name)) select.append(new Option(name, name));
  select.value = name;
  applyPool();
  document.getElementById('lease-table-card').scrollIntoView({ behavior: 'smooth', block: 'start' });
}

// No answer: the rows shown stay (marked stale by the page's class); with
// nothing shown yet the table says the leases could not be loaded.
function noAnswer() {
  table.failed = true;
  if (!table.loaded) table.$el.bootstrapTable('load', []);
  table.$el.bootstrapTable('hideLoading');
}

// The whole list, into a table that pages in the browser.
async function loadLeases({ silent = false } = {}) {
  if (!silent) table.$el.bootstrapTable('showLoading');
  let leases;
  try {
    leases = await fetchLeases();
  } catch (error) {
    if (error instanceof SignedOutError) return false;
    console.warn('Could not load the leases:', error.message);
    if (!table.serverPaging) noAnswer();
    return false;
  }
  // The table may have switched to server paging while the list came.
  if (table.serverPaging) return false;
  leasesById = new Map(leases.map((lease) => [displayValue(lease.id), lease]));
  table.failed = false;
  table.loaded = true;
  table.$el.bootstrapTable('load', leases.map(tableRow));
  table.$el.bootstrapTable('hideLoading');
  return true;
}

// The table's request for one page (server paging): `request.data` holds
// offset, limit, search, sort and order; success or error fills the table.
function loadPage(request) {
  table.pageRequest?.abort();
  const controller = new AbortController();
  table.pageRequest = controller;
  fetchLeasePage(pageQuery({ ...request.data, pool: table.pool }), controller.signal).then((page) => {
    if (controller.signal.aborted) return;
    leasesById = new Map(page.rows.map((lease) => [displayValue(lease.id), lease]));
    table.failed = false;
    table.loaded = true;
    table.lastPage = { total: page.total, rows: page.rows.map(tableRow) };
    request.success(table.lastPage);
  }, (error) => {
    if (controller.signal.aborted || error instanceof SignedOutError) return;
    console.warn('Could not load the leases:', error.message);
    table.failed = true;
    // The page shown before, pager and all, rather than an empty table.
    request.success(table.lastPage ?? { total: 0, rows: [] });
  });
}

function byNumber(field) {
  return (a, b, rowA, rowB) => (Number(rowA[field]) || 0) - (Number(rowB[field]) || 0);
}

const COLUMNS = [
  { field: 'selected', checkbox: true },
  // A long name wraps in its column; an empty one shows a dash.
  { field: 'hostname', title: 'Host Name', sortable: true, class: 'col-host', formatter: (v) => (v === '' ? '—' : v) },
  { field: 'ip', title: 'IP Address', sortable: true },
  { field: 'osText', title: 'OS', sortable: true },
  { field: 'poolText', title: 'Pool', sortable: true, visible: false },
  { field: 'createdAtText', title: 'Created at', sortable: true, sorter: byNumber('createdAt'), class: 'col-time' },
  { field: 'updatedAtText', title: 'Last Refreshed at', sortable: true, sorter: byNumber('updatedAt'), class: 'col-time' },
  { field: 'expiresAtText', title: 'Expires at', sortable: true, sorter: byNumber('expiresAt'), class: 'col-time' },
];

// The server sorts by the columns it has a key for, and by nothing else.
function columns(serverPaging) {
  return COLUMNS.map((column) => {
    const shown = column.field === 'poolText' ? { ...column, visible: table.poolsShown } : column;
    if (!serverPaging || !column.sortable) return shown;
    return { ...shown, sortable: serverSorts(column.field) };
  });
}

// Server paging asks for each page, search (a short pause after typing) and
// sort; the browser's paging starts with no rows until the list is loaded.
function pagingOptions(serverPaging) {
  if (!serverPaging) return { data: [] };
  return { sidePagination: 'server', ajax: loadPage, searchTimeOut: 300 };
}

function updateRevokeButton() {
  const count = table.$el.bootstrapTable('getSelections').length;
  document.getElementById('revoke').disabled = count === 0;
}

// What holds a live refresh back on the page itself ('' for nothing): rows
// selected, a lease's detail open, the revoke dialog open.
function busyWith() {
  if (!table.$el?.data('bootstrap.table')) return '';
  if (table.$el.bootstrapTable('getSelections').length > 0) return 'rows selected';
  if (table.$el.find('tr.detail-view').length > 0) return 'detail open';
  if (document.querySelector('.modal.show')) return 'dialog open';
  return '';
}

// Names for what the table draws without them, for screen readers: the
// row checkboxes and detail toggles by the row's host name, the select-all
// box, the detail column's empty heading; and sortable headings that a
// keyboard reaches and works (Enter or Space) and that say how they sort.
function labelHeader() {
  const head = table.$el.find('thead');
  head.find('input[name="btSelectAll"]').attr('aria-label', 'Select every lease on this page');
  for (const cell of head.find('th.detail')) {
    if (cell.textContent.trim() === '') cell.innerHTML = '<span class="visually-hidden">Details</span>';
  }
  for (const th of head.find('th[data-field]')) {
    const inner = th.querySelector('.th-inner.sortable');
    if (!inner) continue;
    inner.tabIndex = 0;
    inner.setAttribute('role', 'button');
    const order = inner.classList.contains('asc') ? 'ascending' : inner.classList.contains('desc') ? 'descending' : null;
    if (order) th.setAttribute('aria-sort', order);
    else th.removeAttribute('aria-sort');
  }
}

function labelRows() {
  const rows = table.$el.bootstrapTable('getData', { useCurrentPage: true });
  for (const tr of table.$el.find('tbody > tr[data-index]')) {
    const host = displayValue(rows[Number(tr.dataset.index)]?.hostname) || '—';
    tr.querySelector('input[name="btSelectItem"]')?.setAttribute('aria-label', `Select the lease of ${host}`);
    const toggle = tr.querySelector('a.detail-icon');
    if (toggle) {
      toggle.setAttribute('role', 'button');
      toggle.setAttribute('aria-label', `Details of ${host}`);
      toggle.setAttribute('aria-expanded', String(tr.nextElementSibling?.classList.contains('detail-view') ?? false));
    }
  }
}

const noMatches = () => {
  if (table.failed && !table.loaded) return 'The leases could not be loaded';
  return table.pool === '' ? 'No leases' : `No leases in ${table.pool}`;
};

const showingRows = (from, to, total, unfiltered) => {
  const base = `Showing ${formatCount(from)} to ${formatCount(to)} of ${formatCount(total)} rows`;
  return unfiltered > total ? `${base} (filtered from ${formatCount(unfiltered)} total rows)` : base;
};

// Phones get one card per lease instead of a table wider than the screen.
const narrowScreen = window.matchMedia('(max-width: 575.98px)');

// (Re)builds the table for paging in the browser or on the server; with
// server paging it asks for its first page at once.
function buildTable(serverPaging, onRefresh) {
  table.pageRequest?.abort();
  table.pageRequest = null;
  if (table.$el.data('bootstrap.table')) table.$el.bootstrapTable('destroy');
  table.serverPaging = serverPaging;
  table.loaded = false;
  table.lastPage = null;
  leasesById = new Map();
  document.getElementById('server-search-note').hidden = !serverPaging;
  table.$el.bootstrapTable({
    ...pagingOptions(serverPaging),
    cardView: narrowScreen.matches,
    buttonsClass: 'outline-secondary',
    columns: columns(serverPaging),
    uniqueId: 'id',
    escape: true, // cell values go in as text, never as markup
    classes: 'table table-hover align-middle',
    toolbar: '#lease-toolbar',
    search: true,
    showRefresh: true,
    showFullscreen: true,
    pagination: true,
    pageSize: 10,
    pageList: [10, 25, 50],
    detailView: true,
    detailViewByClick: true,
    detailFormatter: (index, row) => leaseDetail(leasesById.get(row.id) ?? {}),
    formatNoMatches: noMatches,
    formatShowingRows: showingRows,
    formatLoadingMessage: () => 'Loading leases…',
    onCheck: updateRevokeButton,
    onUncheck: updateRevokeButton,
    onCheckAll: updateRevokeButton,
    onUncheckAll: updateRevokeButton,
    // A new page, search or load clears the selection.
    onPostBody: () => {
      updateRevokeButton();
      labelRows();
    },
    onPostHeader: labelHeader,
    onExpandRow: labelRows,
    onCollapseRow: labelRows,
    onRefresh,
  });
  if (!serverPaging && table.pool !== '') table.$el.bootstrapTable('filterBy', { poolText: table.pool });
}

function setUpTable(onRefresh) {
  table.$el = $('#leases');
  narrowScreen.addEventListener('change', (event) => {
    if (table.$el.bootstrapTable('getOptions').cardView !== event.matches) table.$el.bootstrapTable('toggleView');
  });
  buildTable(false, onRefresh);
  // Until the stats tell where the table pages.
  table.$el.bootstrapTable('showLoading');
  document.getElementById('lease-pool').addEventListener('change', (event) => {
    table.pool = event.target.value;
    applyPool();
  });
  // Sorting by keyboard: the headings are buttons.
  table.$el.closest('.bootstrap-table').on('keydown', 'th .th-inner.sortable', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    event.currentTarget.click();
  });
  setUpCardSort();
}

// The phone's cards have no headings to sort by: a picker does it.
function setUpCardSort() {
  const select = document.getElementById('lease-sort');
  const options = [new Option('Slot order', '')];
  for (const column of COLUMNS.filter((c) => c.sortable)) {
    options.push(new Option(`${column.title} ↑`, `${column.field}:asc`), new Option(`${column.title} ↓`, `${column.field}:desc`));
  }
  select.replaceChildren(...options);
  select.addEventListener('change', () => {
    const [field, order] = select.value.split(':');
    if (!field) table.$el.bootstrapTable('sortReset');
    else table.$el.bootstrapTable('sortBy', { field, sortOrder: order });
  });
}

function showRevokeFailure(failed) {
  const alert = document.getElementById('revoke-alert');
  alert.textContent = failed === 0 ? '' :
    `${failed} of the selected leases could not be revoked. Refresh and try again.`;
  alert.hidden = failed === 0;
}

function setUpRevoke(reload) {
  const dialog = new Modal(document.getElementById('revoke-dialog'));
  const confirm = document.getElementById('revoke-confirm');
  let pending = [];

  document.getElementById('revoke').addEventListener('click', () => {
    const rows = table.$el.bootstrapTable('getSelections');
    pending = rows.map((row) => row.id);
    if (pending.length === 0) return;
    const { question, hosts, more } = revokeText(rows.map((row) => displayValue(row.hostname)));
    document.getElementById('revoke-dialog-text').textContent = question;
    const list = document.getElementById('revoke-dialog-hosts');
    list.replaceChildren(...hosts.map((host) => {
      const item = document.createElement('li');
      item.textContent = host;
      return item;
    }));
    document.getElementById('revoke-dialog-more').textContent = more;
    dialog.show();
  });

  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    const results = await Promise.allSettled(pending.map((id) => revokeLease(id)));
    confirm.disabled = false;
    dialog.hide();
    if (results.some((r) => r.status === 'rejected' && r.reason instanceof SignedOutError)) return;
    showRevokeFailure(results.filter((r) => r.status === 'rejected').length);
    pending = [];
    reload();
  });
}

export function startDashboardPage() {
  document.getElementById('sign-out').addEventListener('click', () => {
    clearStorage();
    window.location.assign('login.html');
  });
  // `pageAsked`: the table has already asked for its page (its Refresh
  // button does that itself when it pages on the server). `silent`: a live
  // refresh, without the loading overlays.
  const reload = async ({ pageAsked = false, silent = false } = {}) => {
    const startedAt = Date.now() / 1000;
    // The chart names the pools and draws the picked one's seats.
    const pools = loadPools().then((listed) => {
      if (listed) setEventLogPools(listed);
      return Promise.all([loadUsage(listed, { silent }), loadEventLog({ silent })]);
    });
    // The live count picks where the table pages, so the list of a server
    // with a million leases is never fetched.
    const stats = await loadStats();
    let leases = Promise.resolve(stats !== null);
    if (stats === null) {
      // Without the count the table cannot tell where to page: it keeps
      // what it shows.
      noAnswer();
    } else {
      const serverPaging = serverPagingFor(stats.totalFloatingClients, table.serverPaging);
      if (serverPaging !== table.serverPaging) {
        buildTable(serverPaging, onRefresh);
        if (!serverPaging) leases = loadLeases();
      } else if (!serverPaging) {
        leases = loadLeases({ silent });
      } else if (!pageAsked) {
        reloadPage(silent);
      }
    }
    await pools;
    if ((await leases) && !isAway()) markUpdated(startedAt);
  };
  const onRefresh = () => {
    if (!table.reloadingPage) reload({ pageAsked: true });
  };
  setUpTable(onRefresh);
  setUpRevoke(reload);
  setUpUsage();
  setUpEventLog();
  setUpConnection(() => reload());
  startLiveRefresh(() => reload({ silent: true }), busyWith);
  reload();
}
