// Whether the server is reachable, as the admin requests find it. A request
// that gets no answer (the server stopped, the network or a proxy in between
// cut it) marks the page as away: a banner names the time of the last
// answer and offers a retry, and the figures on the page are marked stale
// rather than emptied. The next answer clears it.

import { formatClock } from './format.js';

const state = {
  away: false,
  lastAnswerAt: null, // Unix seconds of the last answer
  retry: null,
};

const byId = (id) => document.getElementById(id);

function showBanner() {
  const banner = byId('server-banner');
  if (!banner) return; // the sign-in page has none
  document.body.classList.toggle('server-away', state.away);
  banner.hidden = !state.away;
  if (!state.away) return;
  const since = state.lastAnswerAt === null ? 'the server has not answered yet' :
    `the figures below are from ${formatClock(state.lastAnswerAt)}`;
  byId('server-banner-text').textContent = `The server cannot be reached — ${since}.`;
}

export function isAway() {
  return state.away;
}

export function lastAnswerAt() {
  return state.lastAnswerAt;
}

// The server answered (with any status).
export function answered() {
  state.lastAnswerAt = Date.now() / 1000;
  if (!state.away) return;
  state.away = false;
  showBanner();
}

// A request got no answer.
export function unreachable() {
  if (state.away) return;
  state.away = true;
  showBanner();
}

// `retry` runs when the banner's Retry button is pressed.
export function setUpConnection(retry) {
  state.retry = retry;
  byId('server-retry')?.addEventListener('click', () => state.retry?.());
}
