// How lease values are written on the page: times in the browser's local
// time, member names and metadata values in label form, metadata in key order.

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

const timeFormats = new Map();

// Unix seconds in the browser's local time, with its zone, on the clock its
// locale uses: "Mar 07, 2025, 3:05 PM GMT+5:30" in American English,
// "07 Mar 2025, 15:05 CET" in British. Anything that is not a time is shown
// as it came rather than as a made-up date. `locale` is for tests.
export function formatTime(seconds, locale = undefined) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return displayValue(seconds);
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return String(seconds);
  if (!timeFormats.has(locale)) {
    timeFormats.set(locale, new Intl.DateTimeFormat(locale, {
      year: 'numeric', month: 'short', day: '2-digit', hour: 'numeric', minute: '2-digit', timeZoneName: 'short',
    }));
  }
  return timeFormats.get(locale).format(date);
}

// The full time in UTC, ISO 8601 ("2025-03-07T09:35:00Z"), shown on hover.
export function isoTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? '' : date.toISOString().replace('.000Z', 'Z');
}

// The short forms on the usage chart's time axis: "Mar-07" and "3 PM", in
// the browser's local time like formatTime.
export function formatDay(seconds) {
  const date = new Date(seconds * 1000);
  return `${MONTHS[date.getMonth()]}-${twoDigits(date.getDate())}`;
}

export function formatHour(seconds) {
  const hours = new Date(seconds * 1000).getHours();
  return `${hours % 12 === 0 ? 12 : hours % 12} ${hours < 12 ? 'AM' : 'PM'}`;
}

// "osVersion" → "Os Version", "clientVersion" → "Client Version", "ip" → "Ip".
// A space goes before each run of capitals and before a capital that starts a
// word, the first character is raised, and runs of spaces collapse (as they
// would on screen anyway).
export function labelForm(text) {
  const spaced = displayValue(text)
    .replace(/(\p{Lu}+)/gu, ' $1')
    .replace(/(\p{Lu}\p{Ll})/gu, ' $1');
  const [first = '', ...rest] = spaced;
  return (first.toUpperCase() + rest.join('')).replace(/ {2,}/g, ' ').trim();
}

// A count with the digits grouped in the browser's locale ("1,000,000" in
// English, "1.000.000" in German); anything that is not a number as it came.
const COUNTS = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });

export function formatCount(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return displayValue(value);
  return COUNTS.format(value);
}

// The wall-clock time of Unix seconds in the browser's locale and zone,
// "14:05" or "2:05 PM" (with the seconds when asked).
export function formatClock(seconds, withSeconds = false) {
  const options = { hour: 'numeric', minute: '2-digit' };
  if (withSeconds) options.second = '2-digit';
  return new Date(seconds * 1000).toLocaleTimeString(undefined, options);
}

// A server value as plain text: strings as they are, null as nothing.
export function displayValue(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function osText(lease) {
  return `${displayValue(lease.os)} ${displayValue(lease.osVersion)}`;
}

// Metadata entries ordered by key, comparing character codes (so "Zulu"
// comes before "alpha"); entries with the same key keep their order.
export function sortedMetadata(metadata) {
  if (!Array.isArray(metadata)) return [];
  return metadata
    .filter((entry) => entry !== null && typeof entry === 'object')
    .map((entry) => ({ key: displayValue(entry.key), value: displayValue(entry.value) }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}
