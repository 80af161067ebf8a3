// Builds the screenshot script with esbuild and runs it: node scripts/screenshots.mjs [output dir]
import { build } from 'esbuild';
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const script = join(root, '.test-build', 'screenshots.mjs');
await build({
  absWorkingDir: root,
  entryPoints: ['tests/browser/screenshots.ts'],
  outfile: script,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  logLevel: 'warning',
});
const outDir = resolve(process.argv[2] ?? join(root, 'screenshots'));
const child = spawn(process.execPath, [script, outDir], {
  cwd: root,
  stdio: 'inherit',
  env: { ...process.env, VARNOK_UI_DIST: join(root, 'dist') },
});
child.on('exit', (code) => process.exit(code ?? 1));
