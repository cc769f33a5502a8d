// The dashboard: stats cards, seat-pool cards, version label, the lease table
// with its detail panels, revoking selected leases on the server, and the
// usage chart.

import $ from 'jquery';
import { Modal } from 'bootstrap';
import { fetchLeases, fetchPools, fetchStats, revokeLease, SignedOutError } from './api.js';
import { displayValue, formatTime, osText } from './format.js';
import { leaseDetail } from './lease-detail.js';
import { poolsListed, showPoolCards } from './pool-cards.js';
import { clearStorage, openLoginPage } from './session.js';
import { loadUsage, setUpUsage } from './usage-chart.js';

// Leases as the server sent them, by id: the detail panel shows these, not
// the table rows, which also carry display values and the table's own state.
let leasesById = new Map();

function setText(id, text) {
  const element = document.getElementById(id);
  element.classList.remove('placeholder-glow');
  element.textContent = text;
  return element;
}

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
  } catch (error) {
    // 401 has already left the page; anything else keeps the placeholders.
    if (!(error instanceof SignedOutError)) console.warn('Could not load the stats:', error.message);
  }
}

// Pool cards and the Pool column appear only on a server with pools listed.
// Answers the pools, or null when they could not be had.
async function loadPools($table) {
  try {
    const pools = await fetchPools();
    showPoolCards(document.getElementById('stat-cards'), pools);
    $table.bootstrapTable(poolsListed(pools) ? 'showColumn' : 'hideColumn', 'poolText');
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

async function loadLeases($table) {
  $table.bootstrapTable('showLoading');
  let leases = [];
  try {
    leases = await fetchLeases();
  } catch (error) {
    if (error instanceof SignedOutError) return;
    console.warn('Could not load the leases:', error.message);
  }
  leasesById = new Map(leases.map((lease) => [displayValue(lease.id), lease]));
  $table.bootstrapTable('load', leases.map(tableRow));
  $table.bootstrapTable('hideLoading');
  updateRevokeButton($table);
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

function updateRevokeButton($table) {
  const count = $table.bootstrapTable('getSelections').length;
  document.getElementById('revoke').disabled = count === 0;
}

// Phones get one card per lease instead of a table wider than the screen.
const narrowScreen = window.matchMedia('(max-width: 575.98px)');

function createTable(reload) {
  const $table = $('#leases');
  const selectionChanged = () => updateRevokeButton($table);
  narrowScreen.addEventListener('change', (event) => {
    if ($table.bootstrapTable('getOptions').cardView !== event.matches) $table.bootstrapTable('toggleView');
  });
  $table.bootstrapTable({
    cardView: narrowScreen.matches,
    buttonsClass: 'outline-secondary',
    data: [],
    columns: COLUMNS,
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
    onCheck: selectionChanged,
    onUncheck: selectionChanged,
    onCheckAll: selectionChanged,
    onUncheckAll: selectionChanged,
    onRefresh: reload,
  });
  return $table;
}

function showRevokeFailure(failed) {
  const alert = document.getElementById('revoke-alert');
  alert.textContent = failed === 0 ? '' :
    `${failed} of the selected leases could not be revoked. Refresh and try again.`;
  alert.hidden = failed === 0;
}

function setUpRevoke($table, reload) {
  const dialog = new Modal(document.getElementById('revoke-dialog'));
  const confirm = document.getElementById('revoke-confirm');
  let pending = [];

  document.getElementById('revoke').addEventListener('click', () => {
    pending = $table.bootstrapTable('getSelections').map((row) => row.id);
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
  let $table;
  const reload = () => {
    loadStats();
    // The chart names the pools and draws the picked one's seats.
    loadPools($table).then(loadUsage);
    loadLeases($table);
  };
  $table = createTable(reload);
  setUpRevoke($table, reload);
  setUpUsage();
  reload();
}
