// Builds the dashboard into one flat folder of static files that the server
// embeds and serves at "/": the two pages, config.js, the manifest, the icon,
// one script bundle, one style sheet and the font files it names.
//
//   node build.mjs [--outdir DIR]      (default: dist)

import { copyFileSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { makeFavicon } from './tools/favicon.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STATIC_FILES = ['index.html', 'login.html', 'config.js', 'site.webmanifest'];

function outputDirectory(argv) {
  const at = argv.indexOf('--outdir');
  if (at === -1) return join(here, 'dist');
  if (!argv[at + 1]) throw new Error('--outdir needs a directory');
  return resolve(argv[at + 1]);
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
  });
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
  const outdir = outputDirectory(process.argv.slice(2));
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
  console.log(`Dashboard built into ${outdir} (${produced.length} files)`);
}

main().catch((error) => {
  console.error(`Dashboard build failed: ${error.message}`);
  process.exit(1);
});
