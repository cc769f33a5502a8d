// Builds the dashboard into one flat folder of static files that the server
// embeds and serves at "/": the two pages, config.js, the manifest, the icon,
// one script bundle, one style sheet and the font files it names; and beside
// it a folder of the same files compressed (NAME.gz, NAME.br), each kept only
// where it is smaller, which the server sends to a browser that asks.
//
//   node build.mjs [--outdir DIR] [--encoded DIR]   (default: dist, dist-encoded)

import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlib, gzipSync } from 'node:zlib';
import * as esbuild from 'esbuild';
import { PurgeCSS } from 'purgecss';
import { makeFavicon } from './tools/favicon.mjs';
import { iconNames, iconsCss } from './tools/icons.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STATIC_FILES = ['index.html', 'login.html', 'config.js', 'site.webmanifest'];

function directoryOption(argv, name, fallback) {
  const at = argv.indexOf(name);
  if (at === -1) return fallback;
  if (!argv[at + 1]) throw new Error(`${name} needs a directory`);
  return resolve(argv[at + 1]);
}

// Font files are compressed already; compressing them again only costs.
const STORED_AS_IS = /\.(woff2?|png)$/i;

// NAME.gz and NAME.br of every file in `outdir` that they make smaller,
// into `encoded` (emptied first): gzip at level 9, brotli at quality 11.
function writeEncoded(outdir, encoded) {
  rmSync(encoded, { recursive: true, force: true });
  mkdirSync(encoded, { recursive: true });
  const sizes = { plain: 0, smallest: 0 };
  for (const name of readdirSync(outdir).sort()) {
    const bytes = readFileSync(join(outdir, name));
    sizes.plain += bytes.length;
    if (STORED_AS_IS.test(name)) {
      sizes.smallest += bytes.length;
      continue;
    }
    const forms = {
      gz: gzipSync(bytes, { level: 9 }),
      br: brotliCompressSync(bytes, {
        params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length },
      }),
    };
    let smallest = bytes.length;
    for (const [suffix, form] of Object.entries(forms)) {
      if (form.length >= bytes.length) continue;
      writeFileSync(join(encoded, `${name}.${suffix}`), form);
      smallest = Math.min(smallest, form.length);
    }
    sizes.smallest += smallest;
  }
  return sizes;
}

// `@import "corvane:icons"` in the style sheet: the icons the pages use.
const iconsPlugin = {
  name: 'corvane-icons',
  setup(build) {
    build.onResolve({ filter: /^corvane:icons$/ }, () => ({ path: 'icons', namespace: 'corvane-icons' }));
    build.onLoad({ filter: /.*/, namespace: 'corvane-icons' }, () => ({
      contents: iconsCss(join(here, 'node_modules', 'bootstrap-icons', 'icons'), iconNames(join(here, 'src'))),
      loader: 'css',
    }));
  },
};

// Where the class names the style sheet must keep are written: our pages
// and scripts, and the libraries' scripts that make markup.
const CLASS_SOURCES = [
  'src/*.js', 'src/*.html',
  'node_modules/bootstrap-table/dist/bootstrap-table.js',
  'node_modules/bootstrap/js/dist/*.js',
  'node_modules/uplot/dist/uPlot.esm.js',
];
// Classes the table and Bootstrap put together from pieces at run time,
// which no scan finds whole.
const KEEP_CLASSES = [
  /^bootstrap-table/, /^fixed-table/, /^page-/, /^pagination/, /^btn/, /^dropdown/, /^modal/,
  /^bs-/, /^u-/, /^uplot/, /^card-view/, /^detail/, /^table/, /^float-/, /^fullscreen/,
  /^no-records/, /^placeholder/, /^bi/, /^show$/, /^fade$/, /^showing$/, /^collaps/,
];

// Drops the rules no page can use from the bundled style sheet.
async function purgeStyles(file) {
  const [result] = await new PurgeCSS().purge({
    content: CLASS_SOURCES.map((glob) => join(here, glob)),
    css: [{ raw: readFileSync(file, 'utf8') }],
    safelist: { standard: KEEP_CLASSES, greedy: [/^bs-/] },
    keyframes: true,
  });
  writeFileSync(file, result.css);
}

async function bundle(outdir) {
  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: ['src/dashboard.js', 'src/dashboard.css'],
    entryNames: '[name]',
    assetNames: '[name]',
    outdir,
    bundle: true,
    minify: true,
    format: 'iife',
    target: ['chrome109', 'edge109', 'firefox115', 'safari15'],
    loader: { '.woff': 'file', '.woff2': 'file' },
    metafile: true,
    logLevel: 'warning',
    plugins: [iconsPlugin],
  });
  await purgeStyles(join(outdir, 'dashboard.css'));
  return Object.keys(result.metafile.outputs).map((file) => resolve(here, file));
}

// Files left over from an earlier build would be embedded too; remove them.
function removeStale(outdir, produced) {
  const keep = new Set(produced.map((file) => basename(file)));
  for (const name of readdirSync(outdir)) {
    const path = join(outdir, name);
    if (!keep.has(name) && statSync(path).isFile()) rmSync(path);
  }
}

async function main() {
  const argv = process.argv.slice(2);
  const outdir = directoryOption(argv, '--outdir', join(here, 'dist'));
  const encoded = directoryOption(argv, '--encoded', `${outdir}-encoded`);
  mkdirSync(outdir, { recursive: true });
  const produced = await bundle(outdir);
  for (const file of produced) {
    if (dirname(file) !== outdir) throw new Error(`${file} is not in the top of ${outdir}`);
  }
  for (const name of STATIC_FILES) {
    copyFileSync(join(here, 'src', name), join(outdir, name));
    produced.push(join(outdir, name));
  }
  writeFileSync(join(outdir, 'favicon.ico'), makeFavicon());
  produced.push(join(outdir, 'favicon.ico'));
  removeStale(outdir, produced);
  const sizes = writeEncoded(outdir, encoded);
  console.log(`Dashboard built into ${outdir} (${produced.length} files, ${sizes.plain} bytes; ` +
    `${sizes.smallest} compressed, in ${encoded})`);
}

main().catch((error) => {
  console.error(`Dashboard build failed: ${error.message}`);
  process.exit(1);
});
