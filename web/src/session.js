// The stored access token and the sign-in guard. The browser cannot check the
// token's signature (the secret stays on the server); it only reads the expiry
// so that a lapsed token sends the administrator to the sign-in page without
// a round trip. The server still refuses every token it did not sign.

export const TOKEN_KEY = 'accessToken';
export const LOGIN_PAGE = 'login.html';
export const DASHBOARD_PAGE = 'index.html';
// Why the sign-in page was opened, in its query: a session that was going
// and ended (the token lapsed, or the server restarted and no longer knows it).
export const SESSION_ENDED = 'ended';

export function storedToken() {
  try {
    return window.localStorage.getItem(TOKEN_KEY);
  } catch {
    return null; // storage disabled: nobody can be signed in
  }
}

export function storeToken(token) {
  window.localStorage.setItem(TOKEN_KEY, token);
}

// Signing out forgets everything this site keeps in the browser.
export function clearStorage() {
  try {
    window.localStorage.clear();
  } catch {
    // nothing stored, nothing to clear
  }
}

// Decodes one base64url segment into text; throws on anything malformed.
function decodeSegment(segment) {
  if (!/^[A-Za-z0-9_-]+$/.test(segment) || segment.length % 4 === 1) {
    throw new Error('not base64url');
  }
  const base64 = segment.replace(/-/g, '+').replace(/_/g, '/');
  const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
  const binary = window.atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The claims of a compact token as an object, or null when they cannot be read.
export function tokenClaims(token) {
  if (typeof token !== 'string' || token === '') return null;
  const segments = token.split('.');
  if (segments.length !== 3) return null;
  try {
    const claims = JSON.parse(decodeSegment(segments[1]));
    const isObject = claims !== null && typeof claims === 'object' && !Array.isArray(claims);
    return isObject ? claims : null;
  } catch {
    return null;
  }
}

// Signed in means: a token whose "exp" has not passed by this browser's clock.
export function isSignedIn(token = storedToken(), nowMs = Date.now()) {
  const claims = tokenClaims(token);
  if (claims === null) return false;
  const exp = claims.exp;
  return typeof exp === 'number' && Number.isFinite(exp) && exp >= Math.floor(nowMs / 1000);
}

// Several refused requests may arrive together; one navigation is enough
// (a second would cancel the first).
let leaving = false;

export function openLoginPage(reason = '') {
  if (leaving) return;
  leaving = true;
  window.location.replace(reason ? `${LOGIN_PAGE}?session=${encodeURIComponent(reason)}` : LOGIN_PAGE);
}

// The reason the sign-in page was opened with, or ''.
export function loginReason(search = window.location.search) {
  return new URLSearchParams(search).get('session') ?? '';
}
