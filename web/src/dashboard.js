// Entry of the script bundle that both pages load. The sign-in guard runs
// first, before either page does anything of its own.

import './globals.js';
import 'bootstrap-table';
import { startDashboardPage } from './dashboard-page.js';
import { startLoginPage } from './login-page.js';
import { isSignedIn, openLoginPage } from './session.js';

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
  openLoginPage();
} else if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start, { once: true });
} else {
  start();
}
