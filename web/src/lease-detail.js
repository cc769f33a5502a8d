// The detail panel under a lease row. Built from DOM nodes with text content
// only, so a host name or metadata value can never become markup.

import { displayValue, formatTime, labelForm, sortedMetadata } from './format.js';

const TIME_MEMBERS = new Set(['createdAt', 'updatedAt', 'expiresAt']);
const HIDDEN_MEMBERS = new Set(['id', 'metadata']);

function line(label, value) {
  const div = document.createElement('div');
  div.className = 'detail-line';
  const strong = document.createElement('strong');
  strong.textContent = `${label}:`;
  const span = document.createElement('span');
  span.className = 'detail-value';
  span.textContent = value;
  div.append(strong, ' ', span);
  return div;
}

function memberLines(lease) {
  const grid = document.createElement('div');
  grid.className = 'detail-grid';
  for (const [name, value] of Object.entries(lease)) {
    if (HIDDEN_MEMBERS.has(name)) continue;
    const text = TIME_MEMBERS.has(name) ? formatTime(value) : displayValue(value);
    grid.append(line(labelForm(name), text));
  }
  return grid;
}

function metadataLines(metadata) {
  const grid = document.createElement('div');
  grid.className = 'detail-grid detail-metadata';
  for (const entry of sortedMetadata(metadata)) {
    grid.append(line(entry.key.toUpperCase(), labelForm(entry.value)));
  }
  return grid;
}

// `lease` is the record as the server sent it, without the table's own values.
export function leaseDetail(lease) {
  const panel = document.createElement('div');
  panel.className = 'lease-detail';
  const heading = document.createElement('h3');
  heading.className = 'detail-heading';
  heading.textContent = 'Metadata';
  panel.append(memberLines(lease), document.createElement('hr'), heading,
    document.createElement('hr'), metadataLines(lease.metadata));
  return panel;
}
