// Compiles every test with esbuild and runs them all under node's test runner.
import { build } from 'esbuild';
import { spawn } from 'node:child_process';
import { readdir, rm } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, '.test-build');

async function testFiles(dir) {
  const entries = await readdir(dir, { withFileTypes: true });
  const nested = await Promise.all(
    entries.map((e) =>
      e.isDirectory() ? testFiles(join(dir, e.name)) : e.name.endsWith('.test.ts') ? [join(dir, e.name)] : [],
    ),
  );
  return nested.flat();
}

const sources = await testFiles(join(root, 'tests'));
await rm(out, { recursive: true, force: true });
await build({
  absWorkingDir: root,
  entryPoints: sources.map((s) => relative(root, s)),
  outdir: out,
  outbase: 'tests',
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  sourcemap: 'inline',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
});

const compiled = sources.map((s) => join(out, relative(join(root, 'tests'), s)).replace(/\.ts$/, '.mjs'));
const runner = spawn(process.execPath, ['--enable-source-maps', '--test', '--test-concurrency=2', ...compiled], {
  cwd: root,
  stdio: 'inherit',
  env: { ...process.env, VARNOK_UI_DIST: join(root, 'dist') },
});
runner.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
