// Background refresh of targets and networks, with the page's clock driven by the test.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CAFE_WIFI,
  CUSTOM_PATH,
  HOME_WIFI,
  SD_CARD,
  USB_STICK,
  browserSuite,
  eventually,
  selectors as $,
  storedPreferences,
  text,
  type OpenOptions,
  type OpenedPage,
} from './harness';

const suite = browserSuite({ before, after });
const TARGET_ERROR = 'section[aria-label="Target SD card"] .error-text[role=status]';
const WIFI_DOT = '#wifi + .refresh-dot';

async function openPaused(options: OpenOptions): Promise<OpenedPage> {
  return suite.open({ ...options, fakeClock: true, countRenders: true });
}

const renders = (o: OpenedPage, name: string) =>
  o.page.evaluate((n) => (window as any).__varnokRenderCounts[n] ?? 0, name);

async function optionTexts(o: OpenedPage, select: string): Promise<string[]> {
  return o.page.locator(`${select} option`).allTextContents();
}

describe('target refresh', () => {
  test('every 2000 ms; an unchanged answer does not redraw panel 02, a changed one does', async () => {
    const o = await openPaused({});
    try {
      await o.host.waitForCalls('list_flash_targets', 1);
      await eventually(async () =>
        assert.deepEqual(await optionTexts(o, '#target'), ['31.9 GB · SD card · Generic SD Reader']),
      );
      const before = await renders(o, 'TargetPanel');
      await o.page.clock.runFor(2000);
      await o.host.waitForCalls('list_flash_targets', 2);
      await o.page.clock.runFor(2000);
      await o.host.waitForCalls('list_flash_targets', 3);
      await o.page.waitForTimeout(50);
      assert.equal(await renders(o, 'TargetPanel'), before);

      // The USB stick sorts after the SD card; the selection stays.
      await o.host.respond('list_flash_targets', { value: [USB_STICK, SD_CARD] });
      await o.page.clock.runFor(2000);
      await eventually(async () => assert.equal((await optionTexts(o, '#target')).length, 2));
      assert.deepEqual(await optionTexts(o, '#target'), [
        '31.9 GB · SD card · Generic SD Reader',
        '16 GB · USB storage · USB Stick',
      ]);
      assert.equal(await o.page.inputValue('#target'), SD_CARD.device);
      assert.ok((await renders(o, 'TargetPanel')) > before);
    } finally {
      await o.close();
    }
  });

  test('a listing in flight is not repeated', async () => {
    const o = await openPaused({ responses: { list_flash_targets: { hold: true } } });
    try {
      await o.page.clock.runFor(6000);
      assert.equal(await o.host.count('list_flash_targets'), 1);
      await o.host.resolve('list_flash_targets', [SD_CARD]);
      await o.page.clock.runFor(2000);
      await o.host.waitForCalls('list_flash_targets', 2);
    } finally {
      await o.close();
    }
  });

  test('a vanished target gives way to the first one; no target empties the selection', async () => {
    const o = await openPaused({
      storage: { 'varnok.lastTargetDevice': 'PhysicalDrive9' },
      responses: { list_flash_targets: { value: [USB_STICK, SD_CARD] } },
    });
    try {
      await eventually(async () => assert.equal(await o.page.inputValue('#target'), SD_CARD.device));
      assert.equal((await storedPreferences(o.page))['varnok.lastTargetDevice'], SD_CARD.device);
      await o.host.respond('list_flash_targets', { value: [] });
      await o.page.clock.runFor(2000);
      await eventually(async () =>
        assert.deepEqual(await optionTexts(o, '#target'), ['No storage device detected (auto-refreshing...)']),
      );
      assert.equal(await o.page.isDisabled('#target'), true);
      assert.equal((await storedPreferences(o.page))['varnok.lastTargetDevice'], undefined);
    } finally {
      await o.close();
    }
  });

  test('a failed listing shows its text below the list and keeps the list; success clears it', async () => {
    const o = await openPaused({});
    try {
      await o.host.waitForCalls('list_flash_targets', 1);
      await o.host.respond('list_flash_targets', { error: 'Failed to run `powershell`: access denied' });
      await o.page.clock.runFor(2000);
      await eventually(async () =>
        assert.equal(
          await text(o.page, TARGET_ERROR),
          'Failed to run `powershell`: access denied',
        ),
      );
      assert.equal((await optionTexts(o, '#target')).length, 1);
      await o.host.respond('list_flash_targets', { error: null });
      await o.page.clock.runFor(2000);
      await eventually(async () =>
        assert.equal(await text(o.page, TARGET_ERROR), 'Failed to list flash targets.'),
      );
      await o.host.respond('list_flash_targets', { value: [SD_CARD] });
      await o.page.clock.runFor(2000);
      await eventually(async () => assert.equal(await o.page.locator(TARGET_ERROR).count(), 0));
    } finally {
      await o.close();
    }
  });
});

describe('Wi-Fi refresh', () => {
  test('5000 ms after the previous scan has ended, never during one', async () => {
    const o = await openPaused({ responses: { list_wifi_networks: { hold: true } } });
    try {
      await o.host.waitForCalls('list_wifi_networks', 1);
      assert.equal(await o.page.isDisabled('#wifi'), true, 'the list is disabled while scanning');
      assert.equal(await o.page.getAttribute(WIFI_DOT, 'title'), 'Refreshing Wi-Fi list');
      await o.page.clock.runFor(12000);
      assert.equal(await o.host.count('list_wifi_networks'), 1);
      await o.host.resolve('list_wifi_networks', { networks: [HOME_WIFI, CAFE_WIFI] });
      await eventually(async () =>
        assert.deepEqual(await optionTexts(o, '#wifi'), [
          'Hotspot mode (no Wi-Fi config)',
          '[5] HomeNet (-48 dBm)',
          '[2.4] Cafe (-70 dBm)',
          'Custom SSID...',
        ]),
      );
      assert.equal(await o.page.getAttribute(WIFI_DOT, 'title'), 'Wi-Fi list idle');
      await o.page.clock.runFor(4900);
      assert.equal(await o.host.count('list_wifi_networks'), 1);
      await o.page.clock.runFor(100);
      await o.host.waitForCalls('list_wifi_networks', 2);
    } finally {
      await o.close();
    }
  });

  test('an unchanged scan does not redraw panel 03', async () => {
    const o = await openPaused({});
    try {
      await eventually(async () => assert.equal((await optionTexts(o, '#wifi')).length, 3));
      await o.page.waitForTimeout(50);
      const before = await renders(o, 'WifiPanel');
      await o.host.respond('list_wifi_networks', { hold: true });
      await o.page.clock.runFor(5000);
      await o.host.waitForCalls('list_wifi_networks', 2);
      const whileScanning = await renders(o, 'WifiPanel');
      assert.ok(whileScanning > before, 'the scanning dot changes');
      await o.host.resolve('list_wifi_networks', { networks: [{ ...HOME_WIFI }] });
      await eventually(async () => assert.equal(await o.page.isDisabled('#wifi'), false));
      // Only the end of the scan redraws: one render for the scanning flag, none for the equal list.
      assert.equal(await renders(o, 'WifiPanel'), whileScanning + 1);
    } finally {
      await o.close();
    }
  });

  test('a failed scan fills the error line, and the next scan clears it as it begins', async () => {
    const o = await openPaused({ responses: { list_wifi_networks: { error: 'Failed to run `wlanapi`: no adapter' } } });
    try {
      await eventually(async () => assert.equal(await text(o.page, $.error), 'Failed to run `wlanapi`: no adapter'));
      await o.host.respond('list_wifi_networks', { hold: true });
      await o.page.clock.runFor(5000);
      await o.host.waitForCalls('list_wifi_networks', 2);
      await eventually(async () => assert.equal(await text(o.page, $.error), ''));
      await o.host.reject('list_wifi_networks', null);
      await eventually(async () => assert.equal(await text(o.page, $.error), 'Failed to scan Wi-Fi networks.'));
    } finally {
      await o.close();
    }
  });

  test('first scan: a remembered custom SSID that is visible is selected once; its BSSID comes with the next scan', async () => {
    const o = await openPaused({
      storage: { 'varnok.lastWifiSelectedOption': '__HOTSPOT__', 'varnok.lastWifiCustomSsid': 'HomeNet' },
    });
    try {
      await eventually(async () => assert.equal(await o.page.inputValue('#wifi'), 'HomeNet'));
      assert.equal((await storedPreferences(o.page))['varnok.lastWifiBssid'], undefined);
      await o.page.clock.runFor(5000);
      await o.host.waitForCalls('list_wifi_networks', 2);
      await eventually(async () =>
        assert.equal((await storedPreferences(o.page))['varnok.lastWifiBssid'], HOME_WIFI.bssid),
      );
      // Back to hotspot: later scans leave the choice alone.
      await o.page.selectOption('#wifi', '__HOTSPOT__');
      await o.page.clock.runFor(5000);
      await o.host.waitForCalls('list_wifi_networks', 3);
      await o.page.waitForTimeout(50);
      assert.equal(await o.page.inputValue('#wifi'), '__HOTSPOT__');
    } finally {
      await o.close();
    }
  });

  test('a remembered network out of sight shows as saved, then becomes the custom SSID', async () => {
    const o = await openPaused({
      storage: { 'varnok.lastWifiSelectedOption': 'Gone<i>', 'varnok.lastWifiBssid': '11:22' },
      responses: { list_wifi_networks: { hold: true } },
    });
    try {
      assert.deepEqual(await optionTexts(o, '#wifi'), [
        'Hotspot mode (no Wi-Fi config)',
        'Gone<i> (saved)',
        'Custom SSID...',
      ]);
      await o.host.resolve('list_wifi_networks', { networks: [HOME_WIFI] });
      await eventually(async () => assert.equal(await o.page.inputValue('#wifi'), '__CUSTOM__'));
      assert.equal(await o.page.inputValue('#custom-ssid'), 'Gone<i>');
      const stored = await storedPreferences(o.page);
      assert.equal(stored['varnok.lastWifiSelectedOption'], '__CUSTOM__');
      assert.equal(stored['varnok.lastWifiCustomSsid'], 'Gone<i>');
      assert.equal(stored['varnok.lastWifiBssid'], undefined);
    } finally {
      await o.close();
    }
  });
});

describe('while flashing', () => {
  test('no listings or scans run; both timers come back when flashing ends', async () => {
    const o = await openPaused({
      storage: { 'varnok.lastImagePath': CUSTOM_PATH },
      responses: { start_flash: { hold: true } },
    });
    try {
      await o.host.waitForCalls('list_wifi_networks', 1);
      await eventually(async () => assert.equal(await o.page.isDisabled('#wifi'), false));
      await o.page.click($.startButton);
      await o.host.waitForCalls('start_flash');
      const targets = await o.host.count('list_flash_targets');
      const scans = await o.host.count('list_wifi_networks');
      assert.equal(await o.page.isDisabled('#target'), true);
      assert.equal(await o.page.isDisabled('#wifi'), true);

      const panels = ['ImagePanel', 'TargetPanel', 'WifiPanel'];
      const before = await Promise.all(panels.map((p) => renders(o, p)));
      for (let i = 1; i <= 5; i++) {
        await o.host.emit('flash-progress', {
          phase: 'flash',
          message: 'Writing image',
          bytesWritten: i,
          totalBytes: 10,
          percent: i * 10,
        });
      }
      await eventually(async () => assert.equal(await text(o.page, $.percent), '33%'));
      assert.deepEqual(
        await Promise.all(panels.map((p) => renders(o, p))),
        before,
        'progress does not redraw panels 01-03',
      );

      await o.page.clock.runFor(20000);
      assert.equal(await o.host.count('list_flash_targets'), targets);
      assert.equal(await o.host.count('list_wifi_networks'), scans);

      await o.host.resolve('start_flash', { wifiFilePath: null, hotspotMode: true });
      await o.page.waitForSelector('.result-dialog');
      await o.page.clock.runFor(2000);
      await o.host.waitForCalls('list_flash_targets', targets + 1);
      await o.page.clock.runFor(3000);
      await o.host.waitForCalls('list_wifi_networks', scans + 1);
    } finally {
      await o.close();
    }
  });
});
