// What happens after loading: splash, title, administrator check, reset, remembered values,
// catalogue, default image, file chooser and window fit.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CUSTOM_PATH,
  VERSION_OPEN,
  browserSuite,
  eventually,
  selectors as $,
  storedPreferences,
  text,
  type OpenedPage,
} from './harness';

const suite = browserSuite({ before, after });
const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36 Edg/140.0';

async function withPage(options: Parameters<typeof suite.open>[0], body: (o: OpenedPage) => Promise<void>) {
  const opened = await suite.open(options);
  try {
    await body(opened);
    assert.deepEqual(opened.errors, []);
  } finally {
    await opened.close();
  }
}

describe('after loading', () => {
  test('the splash is gone, the title carries the version, Windows-only checks are skipped elsewhere', () =>
    withPage({}, async ({ page, host }) => {
      assert.equal(await page.locator('#boot-splash').count(), 0);
      await eventually(async () => assert.equal(await page.title(), 'Varnok Flasher v1.2.1'));
      assert.deepEqual(await host.read('titles'), ['Varnok Flasher v1.2.1']);
      assert.equal(await host.count('is_flash_elevated'), 0);
      await eventually(async () => assert.equal(await text(page, $.status), 'Waiting to start...'));
      assert.deepEqual(await page.locator('.panel-heading').evaluateAll((hs) => hs.map((h) => h.textContent)), [
        '01Varnok version',
        '02Target SD card',
        '03Wi-Fi configuration',
        '04Flash SD card0%',
      ]);
    }));

  test('the catalogue is loaded once; its failure leaves the warning box and the custom entry', async () => {
    await withPage({ responses: { list_varnok_versions: { hold: true } } }, async ({ page, host }) => {
      assert.deepEqual(await page.locator('#image-source option').allTextContents(), [
        'Checking online version information...',
        'Custom image file...',
      ]);
      assert.equal(await page.isDisabled('#image-source'), true);
      assert.equal(await page.getAttribute('#image-source', 'aria-busy'), 'true');
      await host.reject('list_varnok_versions', 'Network error: offline');
      await eventually(async () =>
        assert.equal(await text(page, '.status-box'), 'Unable to retrieve version information right now.'),
      );
      assert.deepEqual(await page.locator('#image-source option').allTextContents(), [
        'Select image source...',
        'Custom image file...',
      ]);
      assert.equal(await page.isDisabled('#image-source option[value=""]'), true);
      assert.equal(await host.count('list_varnok_versions'), 1);
      assert.equal(await host.count('list_cached_varnok_versions'), 0);
      // The box says what still works and offers another try, which loads the catalogue again.
      assert.match(await text(page, '.catalogue-retry'), /"Custom image file\.\.\."/);
      await page.click('.catalogue-retry .retry-action');
      await host.waitForCalls('list_varnok_versions', 2);
      await host.resolve('list_varnok_versions', [VERSION_OPEN]);
      await eventually(async () =>
        assert.deepEqual(await page.locator('#image-source option').allTextContents(), [
          VERSION_OPEN.versionName,
          'Custom image file...',
        ]),
      );
      assert.equal(await page.locator('.status-box').count(), 0);
    });
  });

  const failedLoads: Array<{ remembered: Record<string, string>; source: string | undefined }> = [
    { remembered: { 'varnok.lastImageSource': '1.2.0' }, source: undefined },
    {
      remembered: { 'varnok.lastImageSource': '__CUSTOM_IMAGE__', 'varnok.lastImagePath': CUSTOM_PATH },
      source: '__CUSTOM_IMAGE__',
    },
  ];
  for (const c of failedLoads) {
    test(`a failed catalogue load: remembered source ${c.remembered['varnok.lastImageSource']} becomes ${c.source ?? 'empty'}`, () =>
      withPage(
        { storage: c.remembered, responses: { list_varnok_versions: { error: 'Network error: offline' } } },
        async ({ page }) => {
          await page.waitForSelector('.status-box');
          await eventually(async () =>
            assert.equal((await storedPreferences(page))['varnok.lastImageSource'], c.source),
          );
          assert.equal(await page.inputValue('#image-source'), c.source ?? '');
        },
      ),
    );
  }

  test('catalogue entries carry their cache state; a stale remembered source gives way to the first', () =>
    withPage(
      {
        storage: { 'varnok.lastImageSource': '0.9.0', 'varnok.downloadedVersions': 'x' },
        responses: {
          list_varnok_versions: {
            value: [VERSION_OPEN, { ...VERSION_OPEN, versionName: '1.3.0' }, { ...VERSION_OPEN, versionName: '1.2.0' }],
          },
          list_cached_varnok_versions: { value: { downloadedVersions: ['1.3.0'], resumableVersions: ['1.2.0'] } },
        },
      },
      async ({ page }) => {
        await eventually(async () =>
          assert.deepEqual(await page.locator('#image-source option').allTextContents(), [
            '1.4.0',
            '1.3.0 [downloaded]',
            '1.2.0 [resumable]',
            'Custom image file...',
          ]),
        );
        assert.equal(await page.inputValue('#image-source'), '1.4.0');
        const stored = await storedPreferences(page);
        assert.equal(stored['varnok.lastImageSource'], '1.4.0');
        assert.equal(stored['varnok.downloadedVersions'], '1.3.0');
      },
    ));

  test('remembered values from the old SSID key are stored under their own keys at once', () =>
    withPage(
      { storage: { 'varnok.lastWifiSsid': 'Attic' }, responses: { list_wifi_networks: { hold: true } } },
      async ({ page }) => {
        const stored = await storedPreferences(page);
        assert.equal(stored['varnok.lastWifiSelectedOption'], 'Attic');
        assert.equal(stored['varnok.lastWifiCustomSsid'], 'Attic');
        assert.equal(stored['varnok.lastWifiSsid'], 'Attic');
      },
    ));

  test('choices are stored as they change; the password never is', () =>
    withPage({}, async ({ page }) => {
      await page.selectOption('#wifi', '__CUSTOM__');
      await page.fill('#custom-ssid', '  Garage ');
      await page.fill('#wifi-password', 'hunter22');
      const stored = await storedPreferences(page);
      assert.equal(stored['varnok.lastWifiSelectedOption'], '__CUSTOM__');
      assert.equal(stored['varnok.lastWifiCustomSsid'], 'Garage');
      const everything = await page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.ok(!everything.includes('hunter22'));
      await page.selectOption('#wifi', 'HomeNet');
      assert.equal((await storedPreferences(page))['varnok.lastWifiBssid'], 'aa:bb:cc:dd:ee:01');
      assert.equal(await page.inputValue('#wifi-password'), 'hunter22');
      await page.selectOption('#wifi', '__HOTSPOT__');
      assert.equal(await page.inputValue('#wifi-password'), '');
      assert.equal(await page.getAttribute('#wifi-password', 'placeholder'), 'Not needed in hotspot mode');
      assert.equal(await page.isDisabled('#wifi-password'), true);
      assert.equal((await storedPreferences(page))['varnok.lastWifiBssid'], undefined);
    }));

  test('the password can be revealed and hidden again', () =>
    withPage({}, async ({ page }) => {
      await page.selectOption('#wifi', 'HomeNet');
      assert.equal(await page.getAttribute('#wifi-password', 'type'), 'password');
      await page.click('button[aria-label="Show password"]');
      assert.equal(await page.getAttribute('#wifi-password', 'type'), 'text');
      await page.click('button[aria-label="Hide password"]');
      assert.equal(await page.getAttribute('#wifi-password', 'type'), 'password');
    }));
});

describe('reset and default image', () => {
  const everything = {
    'varnok.lastImagePath': CUSTOM_PATH,
    'varnok.lastImageSource': '__CUSTOM_IMAGE__',
    'varnok.downloadedVersions': '1.0',
    'varnok.lastTargetDevice': 'PhysicalDrive2',
    'varnok.lastWifiSelectedOption': '__HOTSPOT__',
    'varnok.lastWifiCustomSsid': 'Home',
    'varnok.lastWifiBssid': 'aa',
    'varnok.lastWifiSsid': 'Old',
  };

  // The image source was already the custom entry, so its key stays absent until it changes.
  test('--reset forgets every key, keeps hotspot mode stored, and looks for a default image again', () =>
    withPage(
      {
        storage: everything,
        responses: {
          should_reset_preferences: { value: true },
          list_flash_targets: { hold: true },
          list_wifi_networks: { hold: true },
          find_default_varnok_image_path: { value: 'D:\\Flasher\\varnok-2.0.0-00112233445566ff.img.zip' },
        },
      },
      async ({ page, host }) => {
        await host.waitForCalls('find_default_varnok_image_path');
        await eventually(async () =>
          assert.equal(
            await text(page, '#image-source option[value="__CUSTOM_IMAGE__"]'),
            'Custom: varnok-2.0.0-00112233445566ff.img.zip',
          ),
        );
        assert.deepEqual(await storedPreferences(page), {
          'varnok.lastWifiSelectedOption': '__HOTSPOT__',
          'varnok.lastImagePath': 'D:\\Flasher\\varnok-2.0.0-00112233445566ff.img.zip',
        });
        assert.equal(
          await page.getAttribute('#image-source', 'title'),
          'D:\\Flasher\\varnok-2.0.0-00112233445566ff.img.zip',
        );
      },
    ));

  test('a failed reset request changes nothing', () =>
    withPage(
      {
        storage: everything,
        responses: {
          should_reset_preferences: { error: 'x' },
          list_flash_targets: { hold: true },
          list_wifi_networks: { hold: true },
        },
      },
      async ({ page, host }) => {
        await host.waitForCalls('should_reset_preferences');
        await page.waitForTimeout(50);
        const stored = await storedPreferences(page);
        assert.equal(stored['varnok.lastImagePath'], CUSTOM_PATH);
        assert.equal(stored['varnok.lastWifiCustomSsid'], 'Home');
        assert.equal(await host.count('find_default_varnok_image_path'), 0);
      },
    ));
});

describe('file chooser', () => {
  test('choosing the custom entry opens it; cancelling keeps the entry and the previous path', () =>
    withPage(
      {
        responses: { list_varnok_versions: { value: [VERSION_OPEN] } },
        openFileAnswers: [null, 'E:\\imgs\\varnok-1.1.0-aaaaaaaaaaaaaaaa.img'],
      },
      async ({ page, host }) => {
        await eventually(async () => assert.equal(await page.inputValue('#image-source'), '1.4.0'));
        await page.selectOption('#image-source', '__CUSTOM_IMAGE__');
        await eventually(async () => assert.equal((await host.read<unknown[]>('openFiles')).length, 1));
        assert.deepEqual((await host.read<unknown[]>('openFiles'))[0], {
          multiple: false,
          filters: [{ name: 'Varnok image', extensions: ['img', 'gz', 'zip'] }],
        });
        assert.equal(await page.inputValue('#image-source'), '__CUSTOM_IMAGE__');
        assert.equal(await text(page, '#image-source option[value="__CUSTOM_IMAGE__"]'), 'Custom image file...');
        assert.equal(await page.getAttribute('.browse-button', 'title'), 'Choose an image file');
        await page.click('.browse-button');
        await eventually(async () =>
          assert.equal(
            await text(page, '#image-source option[value="__CUSTOM_IMAGE__"]'),
            'Custom: varnok-1.1.0-aaaaaaaaaaaaaaaa.img',
          ),
        );
        assert.equal(
          (await storedPreferences(page))['varnok.lastImagePath'],
          'E:\\imgs\\varnok-1.1.0-aaaaaaaaaaaaaaaa.img',
        );
      },
    ));
});

describe('administrator check on Windows', () => {
  test('elevated: the start-up screen gives way to the form', () =>
    withPage({ userAgent: WINDOWS_UA, responses: { is_flash_elevated: { hold: true } } }, async ({ page, host }) => {
      await eventually(async () =>
        assert.equal(await text(page, '.startup-status'), 'Checking administrator permissions...'),
      );
      assert.equal(await page.locator('.app-shell').count(), 0);
      assert.ok((await host.count('list_flash_targets')) >= 1, 'refreshes already run behind the start-up screen');
      await host.resolve('is_flash_elevated', true);
      await page.waitForSelector('.app-shell');
      assert.equal(await text(page, $.adminNotice), '');
      assert.equal((await host.confirms()).length, 0);
    }));

  const refusals = [
    {
      name: 'consent declined',
      confirm: false,
      relaunch: { value: null },
      status: 'Administrator privileges are required to start flashing.',
      notice: 'Administrator permissions are required to flash. Click Start after granting them.',
      relaunches: 0,
    },
    {
      name: 'relaunch refused',
      confirm: true,
      relaunch: { error: 'I/O error: The operation was canceled by the user. (os error 1223)' },
      status: 'Administrator privileges were not granted.',
      notice: 'Administrator permissions were not granted. Click Start and allow the Windows prompt.',
      relaunches: 1,
    },
  ];
  for (const c of refusals) {
    test(c.name, () =>
      withPage(
        {
          userAgent: WINDOWS_UA,
          confirmAnswers: [c.confirm],
          responses: { is_flash_elevated: { value: false }, relaunch_as_admin: c.relaunch },
        },
        async ({ page, host }) => {
          await page.waitForSelector('.app-shell');
          const [consent] = await host.confirms();
          assert.deepEqual(consent, {
            message: 'Flashing an SD card on Windows requires administrator permissions.',
            options: {
              title: 'Administrator permissions required',
              kind: 'warning',
              okLabel: 'Continue',
              cancelLabel: 'Cancel',
            },
          });
          await eventually(async () => assert.equal(await text(page, $.status), c.status));
          assert.equal(await text(page, $.adminNotice), c.notice);
          assert.equal(await host.count('relaunch_as_admin'), c.relaunches);
        },
      ),
    );
  }

  test('while the relaunch is requested the start-up screen says so', () =>
    withPage(
      {
        userAgent: WINDOWS_UA,
        confirmAnswers: [true],
        responses: { is_flash_elevated: { value: false }, relaunch_as_admin: { hold: true } },
      },
      async ({ page, host }) => {
        await host.waitForCalls('relaunch_as_admin');
        await eventually(async () =>
          assert.equal(await text(page, '.startup-status'), 'Requesting administrator privileges from Windows...'),
        );
        await host.resolve('relaunch_as_admin', null);
        await page.waitForSelector('.app-shell');
        assert.equal(await text(page, $.status), 'Requesting administrator privileges from Windows...');
      },
    ));

  test('a failing check or dialog ends the check silently', () =>
    withPage(
      { userAgent: WINDOWS_UA, confirmAnswers: ['fail'], responses: { is_flash_elevated: { value: false } } },
      async ({ page, host }) => {
        await page.waitForSelector('.app-shell');
        assert.equal(await text(page, $.status), 'Waiting to start...');
        assert.equal(await host.count('relaunch_as_admin'), 0);
      },
    ));
});

describe('window fit', () => {
  async function fittedSize(window: NonNullable<Parameters<typeof suite.open>[0]>['window']) {
    const opened = await suite.open({ window });
    try {
      const form = await opened.page.evaluate(() =>
        Math.ceil(document.querySelector('.app-shell')!.getBoundingClientRect().height),
      );
      await opened.page.waitForTimeout(300);
      return { form, sizes: await opened.host.read<Array<[number, number]>>('setSizes') };
    } finally {
      await opened.close();
    }
  }

  test('the window takes the form height in logical pixels', async () => {
    const { form, sizes } = await fittedSize({
      inner: [1200, 1320],
      outer: [1200, 1380],
      scale: 2,
      workArea: [3840, 2000],
    });
    assert.notEqual(form, 660, 'the form must differ from the window for this test');
    assert.deepEqual(sizes, [[600, form]]);
  });

  test('a low work area limits the window to it, decorations included', async () => {
    const { sizes } = await fittedSize({ inner: [600, 660], outer: [600, 690], scale: 1, workArea: [1024, 400] });
    assert.deepEqual(sizes, [[600, 370]]);
  });

  test('without a monitor the window does not grow', async () => {
    const { form, sizes } = await fittedSize({ inner: [600, 400], outer: [600, 430], scale: 1, workArea: null });
    assert.ok(form > 401, 'the form must be higher than the window for this test');
    assert.deepEqual(sizes, []);
  });
});
