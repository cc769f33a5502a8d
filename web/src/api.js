// Requests to the admin API. Paths are relative to the page, so they reach
// the server that served it. Every admin request carries the stored token;
// a 401 means the token is no longer good (lapsed, or the server restarted)
// and sends the browser to the sign-in page.

import { openLoginPage, storedToken } from './session.js';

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

async function adminRequest(path, options = {}) {
  const response = await fetch(path, {
    ...options,
    cache: 'no-store',
    headers: { ...options.headers, Authorization: `Bearer ${storedToken() ?? ''}` },
  });
  if (response.status === 401) {
    openLoginPage();
    throw new SignedOutError();
  }
  return response;
}

async function adminJson(path) {
  const response = await adminRequest(path);
  if (!response.ok) throw new RequestError(path, response.status);
  return response.json();
}

export function fetchStats() {
  return adminJson('api/server/stats');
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
