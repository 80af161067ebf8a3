// Headless Chromium against the built page, with a scripted fake of window.__varnokHost.
import assert from 'node:assert/strict';
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const DIST = process.env.VARNOK_UI_DIST ?? join(process.cwd(), 'dist');

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

export async function startServer(): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    const file = join(DIST, normalize(path === '/' ? '/index.html' : path));
    try {
      if (!file.startsWith(DIST) || !(await stat(file)).isFile()) throw new Error('not found');
      response.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      createReadStream(file).pipe(response);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export function launchBrowser(): Promise<Browser> {
  // launch() gives every run a fresh temporary profile directory of its own.
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** How the fake answers a command: a value, a failure (the rejection value), or held for the test. */
export type Response = { value: unknown } | { error: unknown } | { hold: true };

export interface FakeConfig {
  responses: Record<string, Response>;
  /** Answers of the confirm dialog in order; 'hold' waits for the test, 'fail' rejects. Default true. */
  confirmAnswers?: Array<boolean | 'hold' | 'fail'>;
  openFileAnswers?: Array<string | null>;
  version?: string;
  window?: { inner: [number, number]; outer: [number, number]; scale: number; workArea: [number, number] | null };
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

// Runs in the page before its own script; keeps its records on window.__fake.
function installFakeHost(config: FakeConfig): void {
  type Pending = { command: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: Array<{ command: string; args: unknown }> = [];
  const pending: Pending[] = [];
  const listeners: Record<string, Set<(p: unknown) => void>> = {};
  const confirms: Array<{ message: string; options: unknown }> = [];
  const pendingConfirms: Array<(v: boolean) => void> = [];
  const openFiles: unknown[] = [];
  const links: string[] = [];
  const setSizes: Array<[number, number]> = [];
  const titles: string[] = [];
  const win = config.window ?? { inner: [600, 660], outer: [600, 690], scale: 1, workArea: [1920, 1040] };
  const copy = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

  const fake = {
    calls,
    confirms,
    openFiles,
    links,
    setSizes,
    titles,
    responses: config.responses,
    pendingCount: (command: string) => pending.filter((p) => p.command === command).length,
    settle(command: string, outcome: { value?: unknown; error?: unknown }) {
      const index = pending.findIndex((p) => p.command === command);
      if (index < 0) return false;
      const [entry] = pending.splice(index, 1);
      if ('error' in outcome) entry.reject(outcome.error);
      else entry.resolve(copy(outcome.value));
      return true;
    },
    answerConfirm(answer: boolean) {
      const resolve = pendingConfirms.shift();
      resolve?.(answer);
      return resolve !== undefined;
    },
    emit(event: string, payload: unknown) {
      for (const handler of listeners[event] ?? []) handler(copy(payload));
    },
    listenerCount: (event: string) => listeners[event]?.size ?? 0,
  };
  (window as unknown as { __fake: typeof fake }).__fake = fake;

  window.__varnokHost = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) });
      const response = fake.responses[command];
      if (!response || 'hold' in response) {
        return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
      }
      if ('error' in response) return Promise.reject(response.error);
      return Promise.resolve(copy(response.value));
    },
    listen(event, handler) {
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    appVersion: () => Promise.resolve(config.version ?? '1.2.1'),
    setTitle(title) {
      titles.push(title);
      return Promise.resolve();
    },
    innerSize: () => Promise.resolve({ width: win.inner[0], height: win.inner[1] }),
    outerSize: () => Promise.resolve({ width: win.outer[0], height: win.outer[1] }),
    scaleFactor: () => Promise.resolve(win.scale),
    currentMonitor: () =>
      Promise.resolve(win.workArea ? { workArea: { width: win.workArea[0], height: win.workArea[1] } } : null),
    setSize(width, height) {
      setSizes.push([width, height]);
      return Promise.resolve();
    },
    confirm(message, options) {
      confirms.push({ message, options: copy(options) });
      const answer = (config.confirmAnswers ?? []).shift() ?? true;
      if (answer === 'fail') return Promise.reject('dialog unavailable');
      if (answer === 'hold') return new Promise((resolve) => pendingConfirms.push(resolve));
      return Promise.resolve(answer);
    },
    openFile(options) {
      openFiles.push(copy(options));
      return Promise.resolve((config.openFileAnswers ?? []).shift() ?? null);
    },
    openLink(url) {
      links.push(url);
      return Promise.resolve();
    },
  };
}

export class FakeHost {
  constructor(readonly page: Page) {}

  calls(command?: string): Promise<RecordedCall[]> {
    return this.page.evaluate(
      (c) => (window as any).__fake.calls.filter((call: RecordedCall) => !c || call.command === c),
      command ?? null,
    );
  }

  async count(command: string): Promise<number> {
    return (await this.calls(command)).length;
  }

  /** Changes how later calls of a command are answered. */
  respond(command: string, response: Response): Promise<void> {
    return this.page.evaluate(([c, r]) => void ((window as any).__fake.responses[c as string] = r), [
      command,
      response,
    ] as const);
  }

  /** Answers the oldest held call of a command, waiting until one is held. */
  async resolve(command: string, value: unknown): Promise<void> {
    await this.settle(command, { value });
  }

  async reject(command: string, error: unknown): Promise<void> {
    await this.settle(command, { error });
  }

  private async settle(command: string, outcome: { value?: unknown; error?: unknown }): Promise<void> {
    await this.page.waitForFunction((c) => (window as any).__fake.pendingCount(c) > 0, command);
    await this.page.evaluate(([c, o]) => (window as any).__fake.settle(c, o), [command, outcome] as const);
  }

  async waitForCalls(command: string, count = 1): Promise<RecordedCall[]> {
    await this.page.waitForFunction(
      ([c, n]) =>
        (window as any).__fake.calls.filter((call: RecordedCall) => call.command === c).length >= (n as number),
      [command, count] as const,
    );
    return this.calls(command);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.page.waitForFunction((e) => (window as any).__fake.listenerCount(e) > 0, event);
    await this.page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const);
  }

  confirms(): Promise<Array<{ message: string; options: Record<string, unknown> }>> {
    return this.page.evaluate(() => (window as any).__fake.confirms);
  }

  async answerConfirm(answer: boolean): Promise<void> {
    await this.page.waitForFunction(() => (window as any).__fake.confirms.length > 0);
    const answered = await this.page.evaluate((a) => (window as any).__fake.answerConfirm(a), answer);
    assert.ok(answered, 'no confirm dialog was waiting');
  }

  read<T>(field: 'openFiles' | 'links' | 'setSizes' | 'titles'): Promise<T> {
    return this.page.evaluate((f) => (window as any).__fake[f], field);
  }
}

export const SD_CARD = {
  device: 'PhysicalDrive2',
  displayName: 'Generic SD Reader',
  sizeBytes: 31914983424,
  storageKind: 'sdCard',
  identity: 'uid:SD-CARD-A:31914983424',
};
export const USB_STICK = {
  device: 'PhysicalDrive3',
  displayName: 'USB Stick',
  sizeBytes: 16000000000,
  storageKind: 'usbStorage',
  identity: 'uid:USB-STICK:16000000000',
};
export const HOME_WIFI = { ssid: 'HomeNet', signalDbm: -48, bssid: 'aa:bb:cc:dd:ee:01', bandGhz: 5.0 };
export const CAFE_WIFI = { ssid: 'Cafe', signalDbm: -70, bssid: null, bandGhz: 2.4 };
export const VERSION_OPEN = {
  versionName: '1.4.0',
  url: 'https://example.invalid/varnok-1.4.0.img.gz',
  requiresAuth: false,
};
export const VERSION_AUTH = {
  versionName: '1.5.0-beta',
  url: 'https://example.invalid/varnok-1.5.0.img.gz',
  requiresAuth: true,
};
export const CUSTOM_PATH = 'C:\\Images\\varnok-1.3.0-0123456789abcdef.img';

/** A machine with one SD card, one network, an elevated process and no catalogue versions. */
export function baseResponses(): Record<string, Response> {
  return {
    should_reset_preferences: { value: false },
    is_flash_elevated: { value: true },
    list_flash_targets: { value: [SD_CARD] },
    list_wifi_networks: { value: { networks: [HOME_WIFI], connectedSsid: 'HomeNet' } },
    list_varnok_versions: { value: [] },
    list_cached_varnok_versions: { value: { downloadedVersions: [], resumableVersions: [] } },
    find_default_varnok_image_path: { value: null },
    take_flash_outcome: { value: null },
    cancel_flash: { value: null },
    cancel_download: { value: null },
  };
}

export interface OpenOptions {
  responses?: Record<string, Response>;
  confirmAnswers?: FakeConfig['confirmAnswers'];
  openFileAnswers?: FakeConfig['openFileAnswers'];
  window?: FakeConfig['window'];
  storage?: Record<string, string>;
  userAgent?: string;
  fakeClock?: boolean;
  countRenders?: boolean;
  colorScheme?: 'light' | 'dark';
  forcedColors?: 'active' | 'none';
  reducedMotion?: 'reduce' | 'no-preference';
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  host: FakeHost;
  errors: string[];
  close: () => Promise<void>;
}

export async function openPage(browser: Browser, url: string, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    userAgent: options.userAgent,
    viewport: { width: 600, height: 660 },
    colorScheme: options.colorScheme,
    forcedColors: options.forcedColors,
    reducedMotion: options.reducedMotion,
  });
  if (options.fakeClock) {
    // The clock stands still from the start; the test moves it with page.clock.runFor().
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1);
  }
  const config: FakeConfig = {
    responses: { ...baseResponses(), ...options.responses },
    confirmAnswers: options.confirmAnswers,
    openFileAnswers: options.openFileAnswers,
    window: options.window,
  };
  await context.addInitScript(installFakeHost, config);
  await context.addInitScript(
    ({ storage, countRenders }) => {
      if (countRenders) (window as any).__varnokRenderCounts = {};
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    },
    { storage: options.storage ?? {}, countRenders: options.countRenders ?? false },
  );
  const page = await context.newPage();
  // Generous: the tests share slow, busy machines; a passing step never waits for it.
  page.setDefaultTimeout(20000);
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(url);
  return { context, page, host: new FakeHost(page), errors, close: () => context.close() };
}

/** Retries an assertion until it holds or the time is up; the last failure is reported. */
export async function eventually(check: () => Promise<void> | void, timeoutMs = 10000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await check();
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export async function text(page: Page, selector: string): Promise<string> {
  const locator = page.locator(selector);
  return (await locator.count()) === 0 ? '' : ((await locator.first().textContent()) ?? '');
}

export async function storedPreferences(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const all: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      if (key.startsWith('varnok.')) all[key] = localStorage.getItem(key)!;
    }
    return all;
  });
}

/** One browser and one page server per test file; each test opens its own context. */
export function browserSuite(hooks: {
  before: (fn: () => Promise<void>) => void;
  after: (fn: () => Promise<void>) => void;
}) {
  let browser: Browser | null = null;
  let server: Awaited<ReturnType<typeof startServer>> | null = null;
  hooks.before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  hooks.after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    async open(options: OpenOptions = {}): Promise<OpenedPage> {
      assert.ok(browser && server, 'the browser is not running');
      const opened = await openPage(browser, server.url, options);
      await opened.page.waitForSelector(options.userAgent ? '#root > *' : '.app-shell');
      return opened;
    },
  };
}

const CLOCK_START = Date.UTC(2025, 0, 1);

export const selectors = {
  startButton: 'button.primary-action.full-width',
  cancelButton: 'button.cancel-action',
  status: '.status-line',
  error: '.flow-error',
  missing: '.missing-hint',
  adminNotice: '.admin-notice',
  dialog: '.result-dialog',
  dialogTitle: '.result-dialog .dialog-title',
  dialogMessage: '.result-dialog .dialog-message',
  dialogDetails: '.result-dialog .dialog-details',
  percent: '.percent',
};
