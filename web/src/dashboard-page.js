// The dashboard: stats cards, seat-pool cards, version label, the lease table
// with its detail panels, revoking selected leases on the server, and the
// usage chart. The table holds the whole list while the stats count at most
// SERVER_PAGING_ABOVE live leases, and asks the server for each page above.

import $ from 'jquery';
import { Modal } from 'bootstrap';
import {
  fetchLeasePage, fetchLeases, fetchPools, fetchStats, revokeLease, SignedOutError,
} from './api.js';
import { displayValue, formatTime, osText } from './format.js';
import { leaseDetail } from './lease-detail.js';
import { pageQuery, serverPagingFor, serverSorts } from './lease-pages.js';
import { poolsListed, showPoolCards } from './pool-cards.js';
import { clearStorage, openLoginPage } from './session.js';
import { loadUsage, setUpUsage } from './usage-chart.js';

// Leases as the server sent them, by id: the detail panel shows these, not
// the table rows, which also carry display values and the table's own state.
let leasesById = new Map();

// The lease table: whether it pages on the server, whether the Pool column
// shows, the page request in flight (server paging), which a newer one
// cancels so that a slow answer never replaces a newer page, and whether the
// page is being asked for by the dashboard rather than the Refresh button.
const table = {
  $el: null,
  serverPaging: false,
  poolsShown: false,
  pageRequest: null,
  reloadingPage: false,
};

// Asks the server again for the page shown. The table's refresh method
// also fires its Refresh event, which must not start another reload.
function reloadPage() {
  table.reloadingPage = true;
  try {
    table.$el.bootstrapTable('refresh');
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
    setText('licenses-issued', displayValue(stats.totalFloatingClients));
    const duration = setText('lease-duration', `${displayValue(stats.leaseDuration)} `);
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

// Pool cards and the Pool column appear only on a server with pools listed.
// Answers the pools, or null when they could not be had.
async function loadPools() {
  try {
    const pools = await fetchPools();
    showPoolCards(document.getElementById('stat-cards'), pools);
    table.poolsShown = poolsListed(pools);
    table.$el.bootstrapTable(table.poolsShown ? 'showColumn' : 'hideColumn', 'poolText');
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
  };
}

// The whole list, into a table that pages in the browser.
async function loadLeases() {
  table.$el.bootstrapTable('showLoading');
  let leases = [];
  try {
    leases = await fetchLeases();
  } catch (error) {
    if (error instanceof SignedOutError) return;
    console.warn('Could not load the leases:', error.message);
  }
  // The table may have switched to server paging while the list came.
  if (table.serverPaging) return;
  leasesById = new Map(leases.map((lease) => [displayValue(lease.id), lease]));
  table.$el.bootstrapTable('load', leases.map(tableRow));
  table.$el.bootstrapTable('hideLoading');
}

// The table's request for one page (server paging): `request.data` holds
// offset, limit, search, sort and order; success or error fills the table.
function loadPage(request) {
  table.pageRequest?.abort();
  const controller = new AbortController();
  table.pageRequest = controller;
  fetchLeasePage(pageQuery(request.data), controller.signal).then((page) => {
    if (controller.signal.aborted) return;
    leasesById = new Map(page.rows.map((lease) => [displayValue(lease.id), lease]));
    request.success({ total: page.total, rows: page.rows.map(tableRow) });
  }, (error) => {
    if (controller.signal.aborted || error instanceof SignedOutError) return;
    console.warn('Could not load the leases:', error.message);
    request.error();
  });
}

function byNumber(field) {
  return (a, b, rowA, rowB) => (Number(rowA[field]) || 0) - (Number(rowB[field]) || 0);
}

const COLUMNS = [
  { field: 'selected', checkbox: true },
  { field: 'hostname', title: 'Host Name', sortable: true },
  { field: 'ip', title: 'IP Address', sortable: true },
  { field: 'osText', title: 'OS', sortable: true },
  { field: 'poolText', title: 'Pool', sortable: true, visible: false },
  { field: 'createdAtText', title: 'Created at', sortable: true, sorter: byNumber('createdAt') },
  { field: 'updatedAtText', title: 'Last Refreshed at', sortable: true, sorter: byNumber('updatedAt') },
  { field: 'expiresAtText', title: 'Expires at', sortable: true, sorter: byNumber('expiresAt') },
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

// Phones get one card per lease instead of a table wider than the screen.
const narrowScreen = window.matchMedia('(max-width: 575.98px)');

// (Re)builds the table for paging in the browser or on the server; with
// server paging it asks for its first page at once.
function buildTable(serverPaging, onRefresh) {
  table.pageRequest?.abort();
  table.pageRequest = null;
  if (table.$el.data('bootstrap.table')) table.$el.bootstrapTable('destroy');
  table.serverPaging = serverPaging;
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
    formatNoMatches: () => 'No leases',
    formatLoadingMessage: () => 'Loading leases…',
    onCheck: updateRevokeButton,
    onUncheck: updateRevokeButton,
    onCheckAll: updateRevokeButton,
    onUncheckAll: updateRevokeButton,
    // A new page, search or load clears the selection.
    onPostBody: updateRevokeButton,
    onRefresh,
  });
}

function setUpTable(onRefresh) {
  table.$el = $('#leases');
  narrowScreen.addEventListener('change', (event) => {
    if (table.$el.bootstrapTable('getOptions').cardView !== event.matches) table.$el.bootstrapTable('toggleView');
  });
  buildTable(false, onRefresh);
  // Until the stats tell where the table pages.
  table.$el.bootstrapTable('showLoading');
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
    pending = table.$el.bootstrapTable('getSelections').map((row) => row.id);
    if (pending.length === 0) return;
    document.getElementById('revoke-dialog-text').textContent = pending.length === 1 ?
      'Revoke the selected lease?' : `Revoke the ${pending.length} selected leases?`;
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
  // button does that itself when it pages on the server).
  const reload = async ({ pageAsked = false } = {}) => {
    // The chart names the pools and draws the picked one's seats.
    loadPools().then(loadUsage);
    // The live count picks where the table pages, so the list of a server
    // with a million leases is never fetched.
    const stats = await loadStats();
    const serverPaging = serverPagingFor(stats?.totalFloatingClients, table.serverPaging);
    if (serverPaging !== table.serverPaging) {
      buildTable(serverPaging, onRefresh);
      if (!serverPaging) loadLeases();
    } else if (!serverPaging) {
      loadLeases();
    } else if (!pageAsked) {
      reloadPage();
    }
  };
  const onRefresh = () => {
    if (!table.reloadingPage) reload({ pageAsked: true });
  };
  setUpTable(onRefresh);
  setUpRevoke(reload);
  setUpUsage();
  reload();
}
