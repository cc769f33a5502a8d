// The revoke dialog's text: the question, and the host names of the leases
// it ends (the first ten, then "and N more"). Pure, so Node can run it.

import { formatCount } from './format.js';

export const HOSTS_LISTED = 10;

export function revokeText(hostnames) {
  const n = hostnames.length;
  const question = n === 1 ? 'Revoke the selected lease?' : `Revoke the ${formatCount(n)} selected leases?`;
  const hosts = hostnames.slice(0, HOSTS_LISTED).map((name) => (name === '' ? '—' : name));
  const more = n > HOSTS_LISTED ? `and ${formatCount(n - HOSTS_LISTED)} more` : '';
  return { question, hosts, more };
}
