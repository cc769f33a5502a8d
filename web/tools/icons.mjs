// The icons the pages use, as a small style sheet instead of the icon font
// (2,000 glyphs, 130 kB, for a dozen): each `bi-NAME` class paints its SVG
// from the icon package as a mask in the text colour, at 1em, where the
// font's glyph stood. The names are those in the page sources and the lease
// table's own buttons.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

// What bootstrap-table draws with its default Bootstrap 5 icon names: the
// row detail toggles, Refresh and Full screen.
const TABLE_ICONS = ['plus', 'dash', 'arrow-clockwise', 'arrows-move'];

// Every "bi-NAME" in the sources under `dir`.
export function iconNames(dir) {
  const names = new Set(TABLE_ICONS);
  for (const file of readdirSync(dir)) {
    if (!/\.(js|html)$/.test(file)) continue;
    for (const [, name] of readFileSync(join(dir, file), 'utf8').matchAll(/\bbi-([a-z0-9-]+)/g)) names.add(name);
  }
  return [...names].sort();
}

function svgUrl(svg) {
  const plain = svg
    .replace(/\s(class|width|height|fill)="[^"]*"/g, '')
    .replace(/>\s+</g, '><')
    .trim();
  // A data URL in CSS needs only these escaped; the rest stays readable.
  return `url("data:image/svg+xml,${plain.replace(/[%#"<>]/g, (c) => encodeURIComponent(c))}")`;
}

export function iconsCss(iconDir, names) {
  const rules = [
    '.bi{display:inline-block;width:1em;height:1em;vertical-align:-.125em;background-color:currentColor;' +
      '-webkit-mask:var(--bi-icon) center/contain no-repeat;mask:var(--bi-icon) center/contain no-repeat}',
  ];
  for (const name of names) {
    let svg;
    try {
      svg = readFileSync(join(iconDir, `${name}.svg`), 'utf8');
    } catch {
      throw new Error(`the icon "${name}" is not in ${iconDir}`);
    }
    rules.push(`.bi-${name}{--bi-icon:${svgUrl(svg)}}`);
  }
  return rules.join('\n');
}
