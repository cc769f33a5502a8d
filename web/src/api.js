// Requests to the admin API. Paths are relative to the page, so they reach
// the server that served it. Every admin request carries the stored token;
// a 401 means the token is no longer good (lapsed, or the server restarted)
// and sends the browser to the sign-in page. A request that gets no answer
// throws UnreachableError and marks the page as away (connection.js).

import { answered, unreachable } from './connection.js';
import { openLoginPage, SESSION_ENDED, storedToken } from './session.js';

export class SignedOutError extends Error {
  constructor() {
    super('The access token was refused');
    this.name = 'SignedOutError';
  }
}

export class RequestError extends Error {
  constructor(path, status) {
    super(`${path} answered ${status}`);
    this.name = 'RequestError';
    this.status = status;
  }
}

// No answer: the server stopped, or something on the way (a proxy, a
// firewall) cut the request or answered for it that the server is away.
export class UnreachableError extends Error {
  constructor(path, why) {
    super(`${path} got no answer (${why})`);
    this.name = 'UnreachableError';
  }
}

// Statuses a proxy or load balancer in front answers with when the server
// behind it does not.
const GATEWAY_STATUSES = new Set([502, 503, 504]);

// fetch() with the page's reachability kept: a cancelled request counts as
// neither an answer nor a failure.
async function watchedFetch(path, options) {
  let response;
  try {
    response = await fetch(path, options);
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    unreachable();
    throw new UnreachableError(path, error?.message ?? 'network error');
  }
  if (GATEWAY_STATUSES.has(response.status)) {
    unreachable();
    throw new UnreachableError(path, `status ${response.status}`);
  }
  answered();
  return response;
}

// A server that keeps no usage history answers the usage routes as it does
// unknown paths: with a redirect to the dashboard page.
export class UsageUnavailableError extends Error {
  constructor() {
    super('The server keeps no usage history');
    this.name = 'UsageUnavailableError';
  }
}

async function adminRequest(path, options = {}) {
  const response = await watchedFetch(path, {
    ...options,
    cache: 'no-store',
    headers: { ...options.headers, Authorization: `Bearer ${storedToken() ?? ''}` },
  });
  if (response.status === 401) {
    openLoginPage(SESSION_ENDED);
    throw new SignedOutError();
  }
  return response;
}

async function adminJson(path, options) {
  const response = await adminRequest(path, options);
  if (!response.ok) throw new RequestError(path, response.status);
  return response.json();
}

export function fetchStats() {
  return adminJson('api/server/stats');
}

// From the open health route: when the server started (Unix seconds, null
// when it cannot be told), which is when the pools' refusal counts start,
// when its configuration was last loaded (null when it does not say), and
// how many usage events it could not record (0 when it says nothing).
export async function fetchHealth() {
  const response = await watchedFetch('api/server/health', { cache: 'no-store' });
  const health = await response.json().catch(() => null);
  const uptime = health?.uptimeSeconds;
  const lost = health?.usageEventsLost;
  const loaded = health?.loadedAt;
  return {
    loadedAt: typeof loaded === 'number' && Number.isFinite(loaded) && loaded > 0 ? loaded : null,
    startedAt: typeof uptime === 'number' && Number.isFinite(uptime) ? Math.floor(Date.now() / 1000) - uptime : null,
    eventsLost: typeof lost === 'number' && Number.isFinite(lost) ? lost : 0,
  };
}

// The seat pools with their counts; a server without pools configured names
// only "default", without a limit.
export async function fetchPools() {
  const pools = await adminJson('api/server/pools');
  if (!Array.isArray(pools)) throw new Error('The pool list is not an array');
  return pools.filter((pool) => pool !== null && typeof pool === 'object');
}

export async function fetchLeases() {
  const leases = await adminJson('api/floating-licenses');
  if (!Array.isArray(leases)) throw new Error('The lease list is not an array');
  return leases.filter((lease) => lease !== null && typeof lease === 'object');
}

// One page of the lease list, `query` from pageQuery (lease-pages.js):
// { total, rows }. `signal` cancels a page that is no longer wanted.
export async function fetchLeasePage(query, signal) {
  const page = await adminJson(`api/floating-licenses?${query}`, { signal });
  if (!Array.isArray(page?.rows) || typeof page.total !== 'number') {
    throw new Error('The lease page is not { total, rows }');
  }
  return { total: page.total, rows: page.rows.filter((lease) => lease !== null && typeof lease === 'object') };
}

// Drops one lease on the server. A lease that is already gone counts as
// dropped: the administrator wanted it gone.
export async function revokeLease(id) {
  const response = await adminRequest(`api/floating-licenses/${encodeURIComponent(id)}`, {
    method: 'DELETE',
  });
  if (!response.ok && response.status !== 404) {
    throw new RequestError(`DELETE lease ${id}`, response.status);
  }
}

async function usageRequest(path) {
  const response = await adminRequest(path);
  if (response.redirected) throw new UsageUnavailableError();
  if (!response.ok) throw new RequestError(path, response.status);
  return response;
}

// Usage rows for `query` (see usage-data.js).
export async function fetchUsage(query) {
  const response = await usageRequest(`api/usage?${query}`);
  if (!/json/i.test(response.headers.get('Content-Type') ?? '')) throw new UsageUnavailableError();
  const rows = await response.json();
  if (!Array.isArray(rows)) throw new Error('The usage is not an array');
  return rows.filter((row) => row !== null && typeof row === 'object');
}

// One page of the event log (`query` from eventLogQuery, event-log.js).
export async function fetchEvents(query) {
  const response = await usageRequest(`api/events?${query}`);
  if (!/json/i.test(response.headers.get('Content-Type') ?? '')) throw new UsageUnavailableError();
  const events = await response.json();
  if (!Array.isArray(events)) throw new Error('The events are not an array');
  return events.filter((event) => event !== null && typeof event === 'object');
}

// A CSV file of the usage or the events (`path` with its query), with the
// server's Content-Disposition, which names the file.
export async function fetchCsv(path) {
  const response = await usageRequest(path);
  return { blob: await response.blob(), disposition: response.headers.get('Content-Disposition') };
}

export async function signIn(userName, password) {
  const response = await fetch('api/login', {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
    body: JSON.stringify({ userName, password }),
  });
  if (!response.ok) throw new RequestError('api/login', response.status);
  const answer = await response.json();
  if (typeof answer?.accessToken !== 'string' || answer.accessToken === '') {
    throw new Error('The sign-in answer holds no token');
  }
  return answer.accessToken;
}
