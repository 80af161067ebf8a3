// A scan that says why networks are missing: the line in panel 03, the settings it points to, and
// the scan again once the person comes back from those settings.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { HOME_WIFI, browserSuite, eventually, text, type OpenedPage } from './harness';

const suite = browserSuite({ before, after });
const NOTICE = '#wifi-notice';
const SETTINGS_BUTTON = `${NOTICE} button.open-settings`;
const LOCATION = 'ms-settings:privacy-location';
const NEEDS_LOCATION =
  'Windows shows the Wi-Fi networks nearby only to apps allowed to use your location. Turn on location ' +
  'services and let desktop apps access your location, or enter the network as a Custom SSID.';

function scan(notice: { message: string; settingsLink: string | null } | null, networks: unknown[] = []) {
  return { value: { networks, connectedSsid: null, notice } };
}

/** The person comes back to the window: it takes the focus. */
async function comeBack(o: OpenedPage): Promise<void> {
  await o.page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

describe('Wi-Fi scan notice', () => {
  test('a list kept from the program says why, opens its settings, and is scanned again on return', async () => {
    const o = await suite.open({
      fakeClock: true,
      responses: { list_wifi_networks: scan({ message: NEEDS_LOCATION, settingsLink: LOCATION }) },
    });
    try {
      await eventually(async () => assert.equal(await text(o.page, `${NOTICE} .notice`), NEEDS_LOCATION));
      assert.equal(await o.page.getAttribute(NOTICE, 'role'), 'status');

      // Manual entry goes on meanwhile.
      await o.page.selectOption('#wifi', '__CUSTOM__');
      await o.page.fill('#custom-ssid', 'HomeNet');
      assert.equal(await o.page.inputValue('#custom-ssid'), 'HomeNet');

      await o.page.click(SETTINGS_BUTTON);
      await eventually(async () => assert.deepEqual(await o.host.read<string[]>('links'), [LOCATION]));

      // Back from the settings, with location access allowed: scanned at once, not on the timer
      // (the page's clock stands still).
      const scans = await o.host.count('list_wifi_networks');
      await o.host.respond('list_wifi_networks', scan(null, [HOME_WIFI]));
      await comeBack(o);
      await o.host.waitForCalls('list_wifi_networks', scans + 1);
      await eventually(async () => assert.equal(await o.page.locator(NOTICE).count(), 0));
      assert.ok((await o.page.locator('#wifi option').allTextContents()).includes('[5] HomeNet (-48 dBm)'));

      // With nothing left to lift, coming back asks nothing more.
      await comeBack(o);
      await o.page.waitForTimeout(100);
      assert.equal(await o.host.count('list_wifi_networks'), scans + 1);
    } finally {
      await o.close();
    }
  });

  test('a PC that cannot scan says so, offers no settings and is not scanned again on return', async () => {
    const o = await suite.open({
      fakeClock: true,
      responses: {
        list_wifi_networks: scan({ message: 'Wi-Fi scanning is not available on this PC', settingsLink: null }),
      },
    });
    try {
      await eventually(async () =>
        assert.equal(await text(o.page, `${NOTICE} .notice`), 'Wi-Fi scanning is not available on this PC'),
      );
      assert.equal(await o.page.locator(SETTINGS_BUTTON).count(), 0);
      const scans = await o.host.count('list_wifi_networks');
      await comeBack(o);
      await o.page.waitForTimeout(100);
      assert.equal(await o.host.count('list_wifi_networks'), scans);
    } finally {
      await o.close();
    }
  });
});
