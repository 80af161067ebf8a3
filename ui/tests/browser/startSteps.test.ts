// The order of Start's steps and what each Start and each finished job leave behind. The page's
// clock stands still, so no Wi-Fi scan clears the error line behind a test's back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CUSTOM_PATH,
  HOME_WIFI,
  VERSION_OPEN,
  browserSuite,
  eventually,
  selectors as $,
  text,
  type OpenOptions,
  type OpenedPage,
  type Response,
} from './harness';

const suite = browserSuite({ before, after });

const DOWNLOADED = 'C:\\Users\\u\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz';
const MB = 1048576;
const FLOW_COMMANDS = new Set(['is_flash_elevated', 'relaunch_as_admin', 'download_varnok_version', 'start_flash']);

function open(options: OpenOptions): Promise<OpenedPage> {
  return suite.open({ ...options, fakeClock: true });
}

async function expectText(opened: OpenedPage, selector: string, expected: string) {
  await eventually(async () => assert.equal(await text(opened.page, selector), expected));
}

/** The commands of Start's steps, in the order the page sent them. */
async function flowCalls(opened: OpenedPage): Promise<string[]> {
  return (await opened.host.calls()).map((c) => c.command).filter((c) => FLOW_COMMANDS.has(c));
}

async function waitForVersion(opened: OpenedPage) {
  await eventually(async () => assert.equal(await opened.page.inputValue('#image-source'), VERSION_OPEN.versionName));
}

describe('the order of Start', () => {
  const catalogue = { list_varnok_versions: { value: [VERSION_OPEN] } };
  const cases: Array<{
    name: string;
    responses: Record<string, Response>;
    blankCustomSsid?: boolean;
    calls: string[];
    error: string;
    notice: string;
  }> = [
    {
      name: 'no target: refused after the administrator check, before the download',
      responses: { list_flash_targets: { value: [] } },
      calls: ['is_flash_elevated'],
      error: 'Select an SD target before starting.',
      notice: '',
    },
    {
      name: 'blank custom SSID: refused before the download',
      responses: {},
      blankCustomSsid: true,
      calls: ['is_flash_elevated'],
      error: 'Enter a custom SSID or select hotspot mode.',
      notice: '',
    },
    {
      name: 'not elevated and no target: the rights come first',
      responses: { is_flash_elevated: { value: false }, relaunch_as_admin: { value: null }, list_flash_targets: { value: [] } },
      calls: ['is_flash_elevated', 'relaunch_as_admin'],
      error: '',
      notice: 'Administrator permissions are required to flash.',
    },
    {
      name: 'an unanswerable administrator check comes before the target check',
      responses: { is_flash_elevated: { error: 'boom' }, list_flash_targets: { value: [] } },
      calls: ['is_flash_elevated'],
      error: 'Unable to verify administrator privileges.',
      notice: '',
    },
    {
      name: 'everything in place: check, download, flash',
      responses: {
        download_varnok_version: { value: { imagePath: DOWNLOADED, alreadyDownloaded: false } },
        start_flash: { value: { wifiFilePath: null, hotspotMode: true } },
      },
      calls: ['is_flash_elevated', 'download_varnok_version', 'start_flash'],
      error: '',
      notice: '',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await open({ responses: { ...catalogue, ...c.responses } });
      try {
        await waitForVersion(opened);
        if (c.blankCustomSsid) await opened.page.selectOption('#wifi', '__CUSTOM__');
        await opened.page.click($.startButton);
        await opened.host.waitForCalls(c.calls[c.calls.length - 1]);
        await opened.page.waitForSelector($.startButton);
        await opened.page.waitForTimeout(100);
        assert.deepEqual(await flowCalls(opened), c.calls);
        assert.equal(await text(opened.page, $.error), c.error);
        assert.equal(await text(opened.page, $.adminNotice), c.notice);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('what a Start clears', () => {
  test('the result dialog, the error line and a stale ETA are gone once Start begins', async () => {
    const opened = await open({
      storage: { 'varnok.lastImagePath': CUSTOM_PATH },
      responses: { start_flash: { error: 'Failed to run `diskpart`: exit 5' } },
    });
    const { page, host } = opened;
    try {
      await page.selectOption('#wifi', '__CUSTOM__');
      await page.click($.startButton);
      await expectText(opened, $.error, 'Enter a custom SSID or select hotspot mode.');

      await page.fill('#custom-ssid', 'Workshop');
      await page.click($.startButton);
      await expectText(opened, $.dialogTitle, 'Flashing failed');
      assert.equal(await text(page, $.error), '', 'the second Start cleared the error line');

      // Progress that arrives after the job ended leaves a speed and an ETA behind.
      const verify = (bytesWritten: number) => ({
        phase: 'verify',
        message: 'Verifying',
        bytesWritten,
        totalBytes: 100 * MB,
        percent: 1,
      });
      await host.emit('flash-progress', verify(10 * MB));
      await page.clock.runFor(2000);
      await host.emit('flash-progress', verify(30 * MB));
      await expectText(opened, $.status, 'Verifying');

      // Start again from the keyboard: Enter closes the dialog, whose Close has the focus, and
      // Enter again is Start, where the focus went back to.
      await host.respond('start_flash', { hold: true });
      await page.keyboard.press('Enter');
      await page.waitForSelector($.dialog, { state: 'detached' });
      await page.keyboard.press('Enter');
      await host.waitForCalls('start_flash', 2);
      await expectText(opened, $.status, 'Starting flash...');
    } finally {
      await opened.close();
    }
  });
});

describe('after a job', () => {
  test('a second flash measures its speed from its own first event', async () => {
    const opened = await open({
      storage: { 'varnok.lastImagePath': CUSTOM_PATH },
      responses: { start_flash: { hold: true } },
    });
    const { page, host } = opened;
    const writing = (bytesWritten: number) => ({
      phase: 'flash',
      message: 'Writing image',
      bytesWritten,
      totalBytes: 100 * MB,
      percent: 1,
    });
    try {
      await page.click($.startButton);
      await host.waitForCalls('start_flash');
      await host.emit('flash-progress', writing(10 * MB));
      await host.reject('start_flash', 'Failed to run `diskpart`: exit 5');
      await page.click('.result-dialog button:has-text("Close")');
      await page.clock.fastForward(60000);

      await page.click($.startButton);
      await host.waitForCalls('start_flash', 2);
      await host.emit('flash-progress', writing(20 * MB));
      await expectText(opened, $.status, 'Writing image');
    } finally {
      await opened.close();
    }
  });

  test('a second download measures its speed from its own first event', async () => {
    const opened = await open({
      responses: { list_varnok_versions: { value: [VERSION_OPEN] }, download_varnok_version: { hold: true } },
    });
    const { page, host } = opened;
    const received = (bytesReceived: number) => ({
      message: 'Downloading 1.4.0',
      bytesReceived,
      totalBytes: 100 * MB,
      percent: 1,
    });
    try {
      await waitForVersion(opened);
      await page.click($.startButton);
      await host.waitForCalls('download_varnok_version');
      await host.reject('download_varnok_version', 'Download canceled by user.');
      await expectText(opened, $.status, 'Download canceled.');
      // A late event of the ended download must not time the next one.
      await host.emit('download-progress', received(10 * MB));
      await page.clock.fastForward(60000);

      await page.click($.startButton);
      await host.waitForCalls('download_varnok_version', 2);
      await host.emit('download-progress', received(20 * MB));
      await expectText(opened, $.status, 'Downloading 1.4.0');
    } finally {
      await opened.close();
    }
  });

  test('a finished download leaves the resumable set', async () => {
    // The reset answers last, emptying the downloaded set: a version still marked resumable would show.
    const opened = await open({
      responses: {
        should_reset_preferences: { hold: true },
        list_varnok_versions: { value: [VERSION_OPEN] },
        list_cached_varnok_versions: { value: { downloadedVersions: [], resumableVersions: ['1.4.0'] } },
        download_varnok_version: { value: { imagePath: DOWNLOADED, alreadyDownloaded: false } },
        start_flash: { value: { wifiFilePath: null, hotspotMode: true } },
      },
    });
    const { page, host } = opened;
    const option = '#image-source option[value="1.4.0"]';
    try {
      await expectText(opened, option, '1.4.0 [resumable]');
      await page.click($.startButton);
      await expectText(opened, $.dialogTitle, 'Flash completed');
      assert.equal(await text(page, option), '1.4.0 [downloaded]');
      await host.resolve('should_reset_preferences', true);
      await expectText(opened, option, '1.4.0');
    } finally {
      await opened.close();
    }
  });
});

describe('the missing hint', () => {
  test('shows only while idle', async () => {
    const opened = await open({
      responses: { list_varnok_versions: { value: [VERSION_OPEN] }, download_varnok_version: { hold: true } },
    });
    const { page, host } = opened;
    try {
      await waitForVersion(opened);
      await page.click($.startButton);
      await host.waitForCalls('download_varnok_version');
      // The card is pulled out during the download: the target refresh keeps running.
      await host.respond('list_flash_targets', { value: [] });
      await page.clock.runFor(2000);
      await expectText(opened, '#target option', 'No storage device detected (auto-refreshing...)');
      assert.equal(await page.locator($.missing).count(), 0);
      await host.reject('download_varnok_version', 'Download canceled by user.');
      await expectText(opened, $.missing, 'Missing: select an SD target');
    } finally {
      await opened.close();
    }
  });
});

describe('the BSSID sent', () => {
  const cases: Array<[string, string | null]> = [
    ['  aa:bb:cc:dd:ee:01 ', 'aa:bb:cc:dd:ee:01'],
    ['   ', null],
  ];
  for (const [scanned, sent] of cases) {
    test(`scanned ${JSON.stringify(scanned)} is sent as ${JSON.stringify(sent)}`, async () => {
      const opened = await open({
        storage: { 'varnok.lastImagePath': CUSTOM_PATH },
        responses: {
          list_wifi_networks: { value: { networks: [{ ...HOME_WIFI, bssid: scanned }] } },
          start_flash: { value: { wifiFilePath: 'E:\\wifi.txt', hotspotMode: false } },
        },
      });
      try {
        await eventually(async () => assert.equal(await opened.page.isDisabled('#wifi'), false));
        await opened.page.selectOption('#wifi', HOME_WIFI.ssid);
        await opened.page.click($.startButton);
        const [call] = await opened.host.waitForCalls('start_flash');
        const request = call.args?.request as Record<string, unknown>;
        assert.deepEqual([request.ssid, request.bssid], [HOME_WIFI.ssid, sent]);
      } finally {
        await opened.close();
      }
    });
  }
});
