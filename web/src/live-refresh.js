// Live figures: the page asks the server again every few seconds (10 by
// default, `window.Halvoris.refreshSeconds` in config.js to change it, 0 to
// turn it off), except while the administrator is busy with the page: typing
// (a key in the last few seconds), rows selected, a lease's detail open, a
// dialog open, or the tab hidden. The time of the last full refresh is shown
// as "Updated HH:MM:SS".

import { formatClock } from './format.js';

const DEFAULT_SECONDS = 10;
const TYPING_PAUSE_MS = 5000;

export function refreshSeconds(config = window.Halvoris) {
  const seconds = config?.refreshSeconds;
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0 ? seconds : DEFAULT_SECONDS;
}

const state = {
  lastKeyAt: -Infinity,
  timer: null,
  busy: () => false,
};

function typing() {
  return performance.now() - state.lastKeyAt < TYPING_PAUSE_MS;
}

// Why a refresh would be held back now, or '' when it may run.
export function pausedBecause() {
  if (document.hidden) return 'tab hidden';
  if (typing()) return 'typing';
  return state.busy();
}

function showPaused() {
  const label = document.getElementById('updated-at');
  if (!label) return;
  const why = pausedBecause();
  label.dataset.paused = why === '' ? '' : why;
  label.querySelector('.updated-paused').textContent = why === '' ? '' : ` · paused (${why})`;
}

// The page's figures were all refreshed at Unix seconds `at`.
export function markUpdated(at) {
  const label = document.getElementById('updated-at');
  if (!label) return;
  label.hidden = false;
  label.dataset.at = String(at);
  label.querySelector('.updated-time').textContent = `Updated ${formatClock(at, true)}`;
  label.querySelector('.updated-time').title = new Date(at * 1000).toISOString();
  showPaused();
}

// Calls `refresh` every refreshSeconds() while nothing holds it back;
// `busy()` names what the page itself holds it back for ('' for nothing).
export function startLiveRefresh(refresh, busy) {
  state.busy = busy;
  document.addEventListener('keydown', () => { state.lastKeyAt = performance.now(); }, true);
  document.addEventListener('visibilitychange', () => {
    // Back in sight: the figures are old, ask at once.
    if (!document.hidden && pausedBecause() === '') refresh();
    showPaused();
  });
  const seconds = refreshSeconds();
  if (seconds === 0) return;
  state.timer = window.setInterval(() => {
    showPaused();
    if (pausedBecause() === '') refresh();
  }, seconds * 1000);
}
