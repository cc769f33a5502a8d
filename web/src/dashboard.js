// Entry of the script bundle that both pages load. The sign-in guard runs
// first, before either page does anything of its own.

import './globals.js';
// The library's own modules rather than its transpiled bundle, which carries
// polyfills for browsers the pages do not support.
import 'bootstrap-table/src/bootstrap-table.js';
import { startDashboardPage } from './dashboard-page.js';
import { startLoginPage } from './login-page.js';
import { isSignedIn, openLoginPage, SESSION_ENDED, storedToken } from './session.js';

function brandTitle() {
  const title = window.Halvoris?.title;
  return typeof title === 'string' && title !== '' ? title : 'Corvane';
}

function start() {
  const title = brandTitle();
  for (const element of document.querySelectorAll('[data-brand]')) {
    element.textContent = title;
  }
  if (document.documentElement.dataset.page === 'login') {
    document.title = `Login - ${title}`;
    startLoginPage();
  } else {
    document.title = `Dashboard - ${title}`;
    startDashboardPage();
  }
}

const onLoginPage = document.documentElement.dataset.page === 'login';
if (!onLoginPage && !isSignedIn()) {
  // A token kept from before means a session that ended; none, a first visit.
  openLoginPage(storedToken() ? SESSION_ENDED : '');
} else if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
