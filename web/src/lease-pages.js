// Server-side paging of the lease table. Up to SERVER_PAGING_ABOVE live
// leases the page loads the whole list and pages, searches and sorts it in
// the browser; above that the list costs seconds and hundreds of megabytes in
// the page, so each page, search and sort is asked of the server instead.
// Pure functions only (no page or library), so Node can run them as well.

export const SERVER_PAGING_ABOVE = 10000;

// The table's sortable columns and the server's sort key for each; a column
// not named here cannot be sorted by the server.
export const SERVER_SORT_KEYS = Object.freeze({
  hostname: 'hostname',
  ip: 'ip',
  osText: 'os',
  poolText: 'pool',
  createdAtText: 'createdAt',
  updatedAtText: 'updatedAt',
  expiresAtText: 'expiresAt',
});

export function serverSorts(field) {
  return Object.prototype.hasOwnProperty.call(SERVER_SORT_KEYS, field ?? '');
}

// Server paging from the live lease count of the stats; null (no count) keeps
// `current`, so that a failed stats request does not switch the table.
export function serverPagingFor(liveLeases, current) {
  if (typeof liveLeases !== 'number' || !Number.isFinite(liveLeases)) return current;
  return liveLeases > SERVER_PAGING_ABOVE;
}

// The query of one page from the table's request ({ offset, limit, search,
// sort, order }, sort being a column field) and the pool picked. Values the
// server does not take are left out rather than sent: an empty search or
// pool, a sort by a column it cannot sort by, an order without a sort.
export function pageQuery({ offset, limit, search, sort, order, pool }) {
  const query = new URLSearchParams();
  query.set('limit', String(limit));
  query.set('offset', String(Math.max(0, offset || 0)));
  const text = typeof search === 'string' ? search.trim() : '';
  if (text !== '') query.set('search', text);
  if (typeof pool === 'string' && pool !== '') query.set('pool', pool);
  if (serverSorts(sort)) {
    query.set('sort', SERVER_SORT_KEYS[sort]);
    query.set('order', order === 'desc' ? 'desc' : 'asc');
  }
  return query.toString();
}
