// tests/browser/flashProgress.test.ts
import assert2 from "node:assert/strict";
import { after, before, describe, test } from "node:test";

// tests/browser/a11y.ts
import { createRequire } from "node:module";
var require2 = createRequire(import.meta.url);
var AXE_SCRIPT = require2.resolve("axe-core/axe.min.js");
var AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];
async function seriousFindings(page) {
  if (!await page.evaluate(() => "axe" in window)) await page.addScriptTag({ path: AXE_SCRIPT });
  const violations = await page.evaluate(async (tags) => {
    const axe = window.axe;
    const results = await axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return results.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`)
    }));
  }, AXE_TAGS);
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id} (${v.help}): ${v.nodes.join(" | ")}`);
}

// tests/browser/harness.ts
import assert from "node:assert/strict";
import { createReadStream } from "node:fs";
import { stat } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";
var DIST = process.env.VARNOK_UI_DIST ?? join(process.cwd(), "dist");
var CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8"
};
async function startServer() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    const file = join(DIST, normalize(path === "/" ? "/index.html" : path));
    try {
      if (!file.startsWith(DIST) || !(await stat(file)).isFile()) throw new Error("not found");
      response.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
      createReadStream(file).pipe(response);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve()))
  };
}
function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync"
    ]
  });
}
function installFakeHost(config) {
  const calls = [];
  const pending = [];
  const listeners = {};
  const confirms = [];
  const pendingConfirms = [];
  const openFiles = [];
  const setSizes = [];
  const titles = [];
  const win = config.window ?? { inner: [600, 660], outer: [600, 690], scale: 1, workArea: [1920, 1040] };
  const copy = (v) => v === void 0 ? v : JSON.parse(JSON.stringify(v));
  const fake = {
    calls,
    confirms,
    openFiles,
    setSizes,
    titles,
    responses: config.responses,
    pendingCount: (command) => pending.filter((p) => p.command === command).length,
    settle(command, outcome) {
      const index = pending.findIndex((p) => p.command === command);
      if (index < 0) return false;
      const [entry] = pending.splice(index, 1);
      if ("error" in outcome) entry.reject(outcome.error);
      else entry.resolve(copy(outcome.value));
      return true;
    },
    answerConfirm(answer) {
      const resolve = pendingConfirms.shift();
      resolve?.(answer);
      return resolve !== void 0;
    },
    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(copy(payload));
    },
    listenerCount: (event) => listeners[event]?.size ?? 0
  };
  window.__fake = fake;
  window.__varnokHost = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) });
      const response = fake.responses[command];
      if (!response || "hold" in response) {
        return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
      }
      if ("error" in response) return Promise.reject(response.error);
      return Promise.resolve(copy(response.value));
    },
    listen(event, handler) {
      (listeners[event] ??= /* @__PURE__ */ new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    appVersion: () => Promise.resolve(config.version ?? "1.2.1"),
    setTitle(title) {
      titles.push(title);
      return Promise.resolve();
    },
    innerSize: () => Promise.resolve({ width: win.inner[0], height: win.inner[1] }),
    outerSize: () => Promise.resolve({ width: win.outer[0], height: win.outer[1] }),
    scaleFactor: () => Promise.resolve(win.scale),
    currentMonitor: () => Promise.resolve(win.workArea ? { workArea: { width: win.workArea[0], height: win.workArea[1] } } : null),
    setSize(width, height) {
      setSizes.push([width, height]);
      return Promise.resolve();
    },
    confirm(message, options) {
      confirms.push({ message, options: copy(options) });
      const answer = (config.confirmAnswers ?? []).shift() ?? true;
      if (answer === "fail") return Promise.reject("dialog unavailable");
      if (answer === "hold") return new Promise((resolve) => pendingConfirms.push(resolve));
      return Promise.resolve(answer);
    },
    openFile(options) {
      openFiles.push(copy(options));
      return Promise.resolve((config.openFileAnswers ?? []).shift() ?? null);
    }
  };
}
var FakeHost = class {
  constructor(page) {
    this.page = page;
  }
  calls(command) {
    return this.page.evaluate(
      (c) => window.__fake.calls.filter((call) => !c || call.command === c),
      command ?? null
    );
  }
  async count(command) {
    return (await this.calls(command)).length;
  }
  /** Changes how later calls of a command are answered. */
  respond(command, response) {
    return this.page.evaluate(([c, r]) => void (window.__fake.responses[c] = r), [
      command,
      response
    ]);
  }
  /** Answers the oldest held call of a command, waiting until one is held. */
  async resolve(command, value) {
    await this.settle(command, { value });
  }
  async reject(command, error) {
    await this.settle(command, { error });
  }
  async settle(command, outcome) {
    await this.page.waitForFunction((c) => window.__fake.pendingCount(c) > 0, command);
    await this.page.evaluate(([c, o]) => window.__fake.settle(c, o), [command, outcome]);
  }
  async waitForCalls(command, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__fake.calls.filter((call) => call.command === c).length >= n,
      [command, count]
    );
    return this.calls(command);
  }
  async emit(event, payload) {
    await this.page.waitForFunction((e) => window.__fake.listenerCount(e) > 0, event);
    await this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }
  confirms() {
    return this.page.evaluate(() => window.__fake.confirms);
  }
  async answerConfirm(answer) {
    await this.page.waitForFunction(() => window.__fake.confirms.length > 0);
    const answered = await this.page.evaluate((a) => window.__fake.answerConfirm(a), answer);
    assert.ok(answered, "no confirm dialog was waiting");
  }
  read(field) {
    return this.page.evaluate((f) => window.__fake[f], field);
  }
};
var SD_CARD = {
  device: "PhysicalDrive2",
  displayName: "Generic SD Reader",
  sizeBytes: 31914983424,
  storageKind: "sdCard",
  identity: "uid:SD-CARD-A:31914983424"
};
var HOME_WIFI = { ssid: "HomeNet", signalDbm: -48, bssid: "aa:bb:cc:dd:ee:01", bandGhz: 5 };
var CUSTOM_PATH = "C:\\Images\\varnok-1.3.0-0123456789abcdef.img";
function baseResponses() {
  return {
    should_reset_preferences: { value: false },
    is_flash_elevated: { value: true },
    list_flash_targets: { value: [SD_CARD] },
    list_wifi_networks: { value: { networks: [HOME_WIFI], connectedSsid: "HomeNet" } },
    list_varnok_versions: { value: [] },
    list_cached_varnok_versions: { value: { downloadedVersions: [], resumableVersions: [] } },
    find_default_varnok_image_path: { value: null },
    cancel_flash: { value: null },
    cancel_download: { value: null }
  };
}
async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    userAgent: options.userAgent,
    viewport: { width: 600, height: 660 },
    colorScheme: options.colorScheme,
    forcedColors: options.forcedColors,
    reducedMotion: options.reducedMotion
  });
  if (options.fakeClock) {
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1);
  }
  const config = {
    responses: { ...baseResponses(), ...options.responses },
    confirmAnswers: options.confirmAnswers,
    openFileAnswers: options.openFileAnswers,
    window: options.window
  };
  await context.addInitScript(installFakeHost, config);
  await context.addInitScript(
    ({ storage, countRenders }) => {
      if (countRenders) window.__varnokRenderCounts = {};
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    },
    { storage: options.storage ?? {}, countRenders: options.countRenders ?? false }
  );
  const page = await context.newPage();
  page.setDefaultTimeout(2e4);
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(url);
  return { context, page, host: new FakeHost(page), errors, close: () => context.close() };
}
async function eventually(check, timeoutMs = 1e4) {
  const deadline = Date.now() + timeoutMs;
  for (; ; ) {
    try {
      await check();
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}
async function text(page, selector) {
  const locator = page.locator(selector);
  return await locator.count() === 0 ? "" : await locator.first().textContent() ?? "";
}
function browserSuite(hooks) {
  let browser = null;
  let server = null;
  hooks.before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  hooks.after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    async open(options = {}) {
      assert.ok(browser && server, "the browser is not running");
      const opened = await openPage(browser, server.url, options);
      await opened.page.waitForSelector(options.userAgent ? "#root > *" : ".app-shell");
      return opened;
    }
  };
}
var CLOCK_START = Date.UTC(2025, 0, 1);
var selectors = {
  startButton: "button.primary-action.full-width",
  cancelButton: "button.cancel-action",
  status: ".status-line",
  error: ".flow-error",
  missing: ".missing-hint",
  adminNotice: ".admin-notice",
  dialog: ".result-dialog",
  dialogTitle: ".result-dialog .dialog-title",
  dialogMessage: ".result-dialog .dialog-message",
  dialogDetails: ".result-dialog .dialog-details",
  percent: ".percent"
};

// tests/browser/flashProgress.test.ts
var suite = browserSuite({ before, after });
var MB = 1048576;
var ERASED = "The SD card was erased and holds no usable system: flash it again before use.";
function progress(phase, bytesWritten, message = `${phase} message`) {
  const percent = Math.round(bytesWritten / (100 * MB) * 100);
  return { phase, message, bytesWritten, totalBytes: 100 * MB, percent };
}
async function expectText(page, selector, expected) {
  await eventually(async () => assert2.equal(await text(page, selector), expected));
}
describe("flash progress in panel 04", () => {
  test("time left for the whole flash beside the step; Cancel drops it and the speed", async () => {
    const opened = await suite.open({
      fakeClock: true,
      storage: { "varnok.lastImagePath": CUSTOM_PATH },
      responses: { start_flash: { hold: true } }
    });
    const { page, host } = opened;
    try {
      await page.click(selectors.startButton);
      await host.waitForCalls("start_flash");
      await host.emit("flash-progress", progress("flash", 10 * MB, "Writing image to SD card"));
      await page.clock.runFor(2e3);
      await host.emit("flash-progress", progress("flash", 30 * MB, "Writing image to SD card"));
      await expectText(page, ".time-left", "17s left");
      await expectText(page, selectors.status, "Writing image to SD card 10.0 MB/s");
      await page.click(selectors.cancelButton);
      await host.waitForCalls("cancel_flash");
      await host.emit("flash-progress", progress("flash", 40 * MB, "Writing image to SD card"));
      await expectText(page, selectors.status, "Writing image to SD card");
      assert2.equal(await page.locator(".time-left").count(), 0, "no time left once Cancel is pressed");
      await host.reject("start_flash", "Flashing canceled by user.");
      await expectText(page, selectors.status, "Flashing canceled.");
      await expectText(page, ".card-note", ERASED);
      assert2.deepEqual(await seriousFindings(page), []);
      await page.click(selectors.startButton);
      await host.waitForCalls("start_flash", 2);
      assert2.equal(await page.locator(".card-note").count(), 0);
    } finally {
      await opened.close();
    }
  });
  const endings = [
    { name: "a failure before the card was written", events: ["prepare"], note: "" },
    { name: "a failure during the verify pass", events: ["prepare", "flash", "flush", "verify"], note: ERASED },
    { name: "a failure after the image was complete", events: ["flash", "verify", "mount", "config"], note: "" }
  ];
  for (const ending of endings) {
    test(`the card note after ${ending.name}`, async () => {
      const opened = await suite.open({
        storage: { "varnok.lastImagePath": CUSTOM_PATH },
        responses: { start_flash: { hold: true } }
      });
      const { page, host } = opened;
      try {
        await page.click(selectors.startButton);
        await host.waitForCalls("start_flash");
        for (const phase of ending.events) await host.emit("flash-progress", progress(phase, 50 * MB));
        await host.reject("start_flash", "I/O error: Input/output error (os error 5)");
        await page.waitForSelector(selectors.dialog);
        assert2.equal(await text(page, ".card-note"), ending.note);
      } finally {
        await opened.close();
      }
    });
  }
});
