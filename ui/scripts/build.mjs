// Bundles the page into dist/ with fixed file names, so the host can embed each file by path.
import { build } from 'esbuild';
import { copyFile, mkdir, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const require = createRequire(import.meta.url);
const fontPackage = dirname(require.resolve('@expo-google-fonts/share-tech-mono/package.json'));

await rm(dist, { recursive: true, force: true });
await mkdir(join(dist, 'assets'), { recursive: true });

await build({
  absWorkingDir: root,
  entryPoints: { 'assets/index': 'src/main.tsx' },
  outdir: dist,
  bundle: true,
  format: 'esm',
  target: ['chrome105'],
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  // The style sheet is a separate file that index.html names; its url() refers to root files.
  loader: { '.css': 'css' },
  external: ['/ShareTechMono-Regular.ttf'],
  logLevel: 'warning',
});

await Promise.all([
  copyFile(join(root, 'index.html'), join(dist, 'index.html')),
  copyFile(join(root, 'public', 'flasher.svg'), join(dist, 'flasher.svg')),
  copyFile(join(fontPackage, '400Regular', 'ShareTechMono_400Regular.ttf'), join(dist, 'ShareTechMono-Regular.ttf')),
  copyFile(join(fontPackage, 'LICENSE_FONT'), join(dist, 'ShareTechMono-OFL.txt')),
]);
