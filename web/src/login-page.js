// The sign-in form: on success the token is stored and the dashboard opens;
// on any failure the page's own alert shows and the stored token stays as it was.

import { signIn } from './api.js';
import { DASHBOARD_PAGE, loginReason, SESSION_ENDED, storeToken } from './session.js';

export function startLoginPage() {
  const form = document.getElementById('login-form');
  const alert = document.getElementById('login-alert');
  const submit = document.getElementById('login-submit');
  document.getElementById('session-ended').hidden = loginReason() !== SESSION_ENDED;

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      const token = await signIn(form.elements.userName.value, form.elements.password.value);
      storeToken(token);
      window.location.assign(DASHBOARD_PAGE);
    } catch (error) {
      console.info('Sign-in failed:', error.message);
      alert.hidden = false;
      document.getElementById('session-ended').hidden = true;
      submit.disabled = false;
    }
  });
}
