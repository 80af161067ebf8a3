// The Start button in all its branches, against the fake host.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CUSTOM_PATH,
  HOME_WIFI,
  SD_CARD,
  USB_STICK,
  VERSION_AUTH,
  VERSION_OPEN,
  browserSuite,
  eventually,
  selectors as $,
  storedPreferences,
  text,
  type OpenOptions,
  type OpenedPage,
} from './harness';

const suite = browserSuite({ before, after });

const withImage: OpenOptions = { storage: { 'varnok.lastImagePath': CUSTOM_PATH } };
const catalogue = {
  list_varnok_versions: { value: [VERSION_OPEN, VERSION_AUTH] },
};
const DOWNLOADED = 'C:\\Users\\u\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz';

async function expectText(opened: OpenedPage, selector: string, expected: string) {
  await eventually(async () => assert.equal(await text(opened.page, selector), expected));
}

async function startFlashCalls(opened: OpenedPage) {
  return (await opened.host.calls('start_flash')).map((c) => c.args?.request as Record<string, unknown>);
}

describe('checks before anything is written', () => {
  const cases: Array<{
    name: string;
    options: OpenOptions;
    prepare?: (o: OpenedPage) => Promise<void>;
    error: string;
    missing: string;
  }> = [
    {
      name: 'no image file and no catalogue',
      options: {},
      error: 'Select an image file (.img, .img.gz, .img.zip, .img.xz, or .img.zst) before starting.',
      missing: 'Missing: select an image file',
    },
    {
      name: 'no target attached',
      options: { ...withImage, responses: { list_flash_targets: { value: [] } } },
      error: 'Select an SD target before starting.',
      missing: 'Missing: select an SD target',
    },
    {
      name: 'custom SSID left empty',
      options: withImage,
      prepare: async ({ page }) => {
        await page.selectOption('#wifi', '__CUSTOM__');
        await page.fill('#custom-ssid', '   ');
      },
      error: 'Enter a custom SSID or select hotspot mode.',
      missing: 'Missing: enter a custom SSID or use hotspot mode',
    },
    {
      name: 'administrator check fails',
      options: { ...withImage, responses: { is_flash_elevated: { error: 'Failed to run `powershell`: boom' } } },
      error: 'Unable to verify administrator privileges.',
      missing: '',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      // A standing clock: a Wi-Fi scan beginning would clear the error line under test.
      const opened = await suite.open({ ...c.options, fakeClock: true });
      try {
        assert.equal(await text(opened.page, $.missing), '', 'the missing hint waits for the first Start');
        await c.prepare?.(opened);
        await opened.page.click($.startButton);
        await expectText(opened, $.error, c.error);
        await expectText(opened, $.missing, c.missing);
        assert.equal(await opened.host.count('start_flash'), 0);
        assert.equal(await opened.host.count('download_varnok_version'), 0);
        assert.equal((await opened.host.confirms()).length, 0);
      } finally {
        await opened.close();
      }
    });
  }

  test('a version that is no longer listed is refused', async () => {
    const opened = await suite.open({ responses: catalogue });
    try {
      await opened.page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
      // The page keeps the choice; make the version vanish from the selection source.
      await opened.page.evaluate(() => {
        const select = document.querySelector<HTMLSelectElement>('#image-source')!;
        select.add(new Option('ghost', 'ghost'));
        select.value = 'ghost';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await opened.page.click($.startButton);
      await expectText(opened, $.error, 'Select a Varnok version before starting.');
    } finally {
      await opened.close();
    }
  });
});

describe('not elevated at Start', () => {
  const cases = [
    // Outside Windows (this browser's user agent) nothing restarts: the core's reason is shown.
    {
      name: 'no card writer: the core says what to install',
      relaunch: {
        error:
          'Failed to run `pkexec (write cards)`: writing a card needs administrator rights, and the card writer that asks for them is not installed',
      },
      status: 'Administrator privileges are required to start flashing.',
      notice:
        'Failed to run `pkexec (write cards)`: writing a card needs administrator rights, and the card writer that asks for them is not installed',
    },
    {
      name: 'nothing to say',
      relaunch: { value: null },
      status: 'Administrator privileges are required to start flashing.',
      notice: 'Administrator permissions are required to flash.',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await suite.open({
        ...withImage,
        responses: { is_flash_elevated: { value: false }, relaunch_as_admin: c.relaunch },
      });
      try {
        await opened.page.click($.startButton);
        await opened.host.waitForCalls('relaunch_as_admin');
        await expectText(opened, $.status, c.status);
        await expectText(opened, $.adminNotice, c.notice);
        assert.equal(await opened.host.count('start_flash'), 0);
        assert.equal((await opened.host.confirms()).length, 0);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('flashing a catalogue version', () => {
  test('downloads without credentials, confirms, flashes and reports success', async () => {
    const opened = await suite.open({
      responses: {
        ...catalogue,
        download_varnok_version: { hold: true },
        start_flash: { hold: true },
      },
    });
    const { page, host } = opened;
    try {
      await page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
      await page.selectOption('#wifi', 'HomeNet');
      await page.fill('#wifi-password', 'secret pass');
      await page.click($.startButton);
      const [download] = await host.waitForCalls('download_varnok_version');
      assert.deepEqual(download.args, { request: { versionName: '1.4.0', url: VERSION_OPEN.url } });
      await expectText(opened, $.status, 'Downloading 1.4.0...');
      assert.equal(await page.isVisible($.startButton), false);
      await host.emit('download-progress', {
        message: 'Downloading 1.4.0 (10 MB / 100 MB)',
        bytesReceived: 10e6,
        totalBytes: 100e6,
        percent: 10,
      });
      await expectText(opened, $.status, 'Downloading 1.4.0 (10 MB / 100 MB)');
      await expectText(opened, $.percent, '10%');
      assert.equal(await page.getAttribute('[role=progressbar]', 'aria-valuenow'), '10');
      await host.resolve('download_varnok_version', { imagePath: DOWNLOADED, alreadyDownloaded: false });

      await host.waitForCalls('start_flash');
      const [confirm] = await host.confirms();
      assert.equal(
        confirm.message,
        `Image: ${DOWNLOADED}\nTarget: 31.9 GB · SD card · Generic SD Reader\nWi-Fi SSID: HomeNet\n\n` +
          'This operation will erase all data on the selected SD card. Continue?',
      );
      assert.deepEqual(confirm.options, {
        title: 'Confirm flashing',
        kind: 'warning',
        okLabel: 'Start flashing',
        cancelLabel: 'Cancel',
      });
      assert.deepEqual(await startFlashCalls(opened), [
        {
          imagePath: DOWNLOADED,
          targetDevice: SD_CARD.device,
          ssid: 'HomeNet',
          password: 'secret pass',
          bssid: HOME_WIFI.bssid,
          targetIdentity: SD_CARD.identity,
        },
      ]);
      await expectText(opened, $.status, 'Starting flash...');
      // Until the flash comes back the system may be asking for the password, and the page says so.
      assert.match(await text(page, '.password-wait'), /administrator password.*only an administrator may write/);
      await host.emit('flash-progress', {
        phase: 'flash',
        message: 'Writing image',
        bytesWritten: 0,
        totalBytes: 100,
        percent: 0,
      });
      await expectText(opened, $.status, 'Preparing SD card...');
      assert.equal(await page.locator('.password-wait').count(), 0);
      await host.emit('flash-progress', {
        phase: 'verify',
        message: 'Verifying image',
        bytesWritten: 50,
        totalBytes: 100,
        percent: 50,
      });
      await expectText(opened, $.status, 'Verifying image');
      // The whole flash's share: the image check and the write are behind it.
      await expectText(opened, $.percent, '76%');
      await host.resolve('start_flash', { wifiFilePath: 'E:\\wifi.txt', hotspotMode: false });

      await expectText(opened, $.dialogTitle, 'Flash completed');
      await expectText(opened, $.dialogMessage, 'Done.');
      assert.equal(await page.isVisible('.result-dialog .dialog-symbol.success'), true);
      await expectText(opened, $.status, 'Flash completed.');
      await expectText(opened, $.percent, '100%');
      assert.equal(await page.textContent('#image-source option[value="1.4.0"]'), '1.4.0 [downloaded]');
      const stored = await storedPreferences(page);
      assert.equal(stored['varnok.lastImagePath'], DOWNLOADED);
      assert.equal(stored['varnok.lastImageSource'], '1.4.0');
      assert.equal(stored['varnok.downloadedVersions'], '1.4.0');
      await page.click('.result-dialog button:has-text("Close")');
      await page.waitForSelector($.dialog, { state: 'detached' });
    } finally {
      await opened.close();
    }
  });

  test('asks for credentials and sends them with the user name collapsed', async () => {
    const opened = await suite.open({ responses: { ...catalogue, download_varnok_version: { hold: true } } });
    const { page, host } = opened;
    try {
      await page.waitForSelector('#image-source option[value="1.5.0-beta"]', { state: 'attached' });
      await page.selectOption('#image-source', '1.5.0-beta');
      await page.click($.startButton);
      await expectText(opened, '.credentials-dialog .dialog-message', 'Enter credentials for 1.5.0-beta.');
      await expectText(opened, '#credentials-destination', 'They will be sent to example.invalid.');
      assert.equal(await page.locator('#credentials-unencrypted').count(), 0, 'https needs no warning');
      const ok = page.locator('.credentials-dialog button[type="submit"]');
      await page.fill('#credentials-username', '   ');
      await page.fill('#credentials-password', 'pw');
      assert.equal(await ok.isDisabled(), true, 'a blank user name keeps OK disabled');
      await page.fill('#credentials-username', '  jo \t  smith ');
      await page.fill('#credentials-password', '');
      assert.equal(await ok.isDisabled(), true, 'an empty password keeps OK disabled');
      await page.fill('#credentials-password', '  ');
      await ok.click();
      const [download] = await host.waitForCalls('download_varnok_version');
      assert.deepEqual(download.args, {
        request: { versionName: '1.5.0-beta', url: VERSION_AUTH.url, auth: { username: 'jo smith', password: '  ' } },
      });
      await page.waitForSelector('.credentials-dialog', { state: 'detached' });
    } finally {
      await opened.close();
    }
  });

  test('the credentials dialog says a password over plain http would travel unencrypted', async () => {
    const plain = { ...VERSION_AUTH, url: 'http://images.example.invalid:8080/varnok-1.5.0.img.gz' };
    const opened = await suite.open({ responses: { list_varnok_versions: { value: [VERSION_OPEN, plain] } } });
    const { page } = opened;
    try {
      await page.waitForSelector('#image-source option[value="1.5.0-beta"]', { state: 'attached' });
      await page.selectOption('#image-source', '1.5.0-beta');
      await page.click($.startButton);
      await expectText(opened, '#credentials-destination', 'They will be sent to images.example.invalid:8080.');
      await expectText(
        opened,
        '#credentials-unencrypted',
        'This address uses plain http: the password would travel unencrypted.',
      );
    } finally {
      await opened.close();
    }
  });

  test('cancelling the credentials dialog ends the download before it starts; reopening shows empty fields', async () => {
    const opened = await suite.open({ responses: catalogue });
    const { page, host } = opened;
    try {
      await page.waitForSelector('#image-source option[value="1.5.0-beta"]', { state: 'attached' });
      await page.selectOption('#image-source', '1.5.0-beta');
      await page.click($.startButton);
      await page.fill('#credentials-username', 'me');
      await page.fill('#credentials-password', 'pw');
      await page.click('.credentials-dialog button:has-text("Cancel")');
      await expectText(opened, $.status, 'Download canceled.');
      await expectText(opened, $.percent, '0%');
      assert.equal(await host.count('download_varnok_version'), 0);
      await page.click($.startButton);
      await page.waitForSelector('.credentials-dialog');
      assert.deepEqual(
        [await page.inputValue('#credentials-username'), await page.inputValue('#credentials-password')],
        ['', ''],
      );
    } finally {
      await opened.close();
    }
  });

  const downloadFailures = [
    { error: 'Download canceled by user.', status: 'Download canceled.', message: null, details: null },
    {
      error: 'Network error: HTTP 503 Service Unavailable',
      status: 'Downloading 1.4.0...',
      message: 'Reason: HTTP 503',
      details: 'Network error: HTTP 503 Service Unavailable',
    },
    { error: 'TIMEOUT', status: 'Downloading 1.4.0...', message: 'Reason: TIMEOUT', details: null },
    {
      error: null,
      status: 'Downloading 1.4.0...',
      message: 'Reason: Failed to download selected Varnok version.',
      details: null,
    },
  ];
  for (const c of downloadFailures) {
    test(`download failure: ${c.error}`, async () => {
      const opened = await suite.open({ responses: { ...catalogue, download_varnok_version: { error: c.error } } });
      const { page } = opened;
      try {
        await page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
        await page.click($.startButton);
        await expectText(opened, $.status, c.status);
        if (c.message === null) {
          assert.equal(await page.isVisible($.dialog), false);
        } else {
          await expectText(opened, $.dialogTitle, 'Download failed');
          await expectText(opened, $.dialogMessage, c.message);
          assert.equal(await text(page, $.dialogDetails), c.details ?? '');
        }
        assert.equal(await opened.host.count('start_flash'), 0);
        assert.equal(await page.isVisible($.startButton), true);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('flashing a custom image', () => {
  test('declining the confirmation flashes nothing', async () => {
    const opened = await suite.open({ ...withImage, confirmAnswers: [false] });
    try {
      await opened.page.click($.startButton);
      await expectText(opened, $.status, 'Flashing canceled.');
      assert.equal(await opened.host.count('start_flash'), 0);
    } finally {
      await opened.close();
    }
  });

  test('the disk that was confirmed is the one flashed, even if the selection moved meanwhile', async () => {
    const opened = await suite.open({
      ...withImage,
      confirmAnswers: ['hold'],
      responses: { list_flash_targets: { value: [SD_CARD, USB_STICK] } },
    });
    const { page, host } = opened;
    try {
      await eventually(async () => assert.equal(await page.inputValue('#target'), SD_CARD.device));
      await page.click($.startButton);
      await eventually(async () => assert.equal((await host.confirms()).length, 1));
      assert.match((await host.confirms())[0].message, /\nTarget: 31\.9 GB · SD card · Generic SD Reader\n/);
      // The confirmed card disappears while the dialog is open; the refresh selects the other disk.
      await host.respond('list_flash_targets', { value: [USB_STICK] });
      await eventually(async () => assert.equal(await page.inputValue('#target'), USB_STICK.device));
      await host.answerConfirm(true);
      await host.waitForCalls('start_flash');
      assert.equal((await startFlashCalls(opened))[0].targetDevice, SD_CARD.device);
    } finally {
      await opened.close();
    }
  });

  test('hotspot mode sends no SSID or BSSID and reports the hotspot', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { value: { wifiFilePath: null, hotspotMode: true } } },
    });
    try {
      await opened.page.click($.startButton);
      await expectText(opened, $.dialogMessage, 'At first boot, connect to the Wi-Fi network "varnok".');
      const [confirm] = await opened.host.confirms();
      assert.match(confirm.message, /\nWi-Fi mode: Hotspot \(you will connect to "varnok"\)\.\n/);
      assert.deepEqual(await startFlashCalls(opened), [
        {
          imagePath: CUSTOM_PATH,
          targetDevice: SD_CARD.device,
          ssid: '',
          password: '',
          bssid: null,
          targetIdentity: SD_CARD.identity,
        },
      ]);
    } finally {
      await opened.close();
    }
  });

  test('a custom SSID is trimmed and sent without a BSSID', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { value: { wifiFilePath: 'E:\\wifi.txt', hotspotMode: false } } },
    });
    try {
      await opened.page.selectOption('#wifi', '__CUSTOM__');
      await opened.page.fill('#custom-ssid', '  Workshop  ');
      await opened.page.fill('#wifi-password', 'pw');
      await opened.page.click($.startButton);
      await expectText(opened, $.dialogMessage, 'Done.');
      const [request] = await startFlashCalls(opened);
      assert.deepEqual([request.ssid, request.password, request.bssid], ['Workshop', 'pw', null]);
    } finally {
      await opened.close();
    }
  });

  const failures = [
    { error: 'Flashing canceled by user.', status: 'Flashing canceled.', title: null },
    {
      error: 'Flashing canceled by user. The SD card /dev/sdc is still finishing a write; wait before you pull it out.',
      status: 'Flashing canceled. The SD card /dev/sdc is still finishing a write; wait before you pull it out.',
      title: null,
    },
    {
      error:
        'Invalid input: Image integrity check failed: filename hash `0123456789abcdef` does not match calculated hash `fedcba9876543210`.',
      status: 'Image validation failed.',
      title: 'Image validation failed',
    },
    {
      error: 'Invalid input: image filename must match `varnok-<version>-<16 hex hash>.img` (or .img.gz/.img.zip)',
      status: 'Image validation failed.',
      title: 'Image validation failed',
    },
    {
      error: 'Verification failed: mismatch at byte 4096',
      status: 'Verification failed.',
      title: 'Verification failed',
    },
    { error: 'Failed to run `diskpart`: <b>exit 5</b>', status: 'Flashing failed.', title: 'Flashing failed' },
    { error: null, status: 'Flashing failed.', title: 'Flashing failed' },
  ];
  for (const c of failures) {
    test(`flash failure: ${c.error}`, async () => {
      const opened = await suite.open({ ...withImage, responses: { start_flash: { error: c.error } } });
      const { page } = opened;
      try {
        await page.click($.startButton);
        await expectText(opened, $.status, c.status);
        if (c.title === null) {
          assert.equal(await page.isVisible($.dialog), false);
        } else {
          await expectText(opened, $.dialogTitle, c.title);
          // Error texts are shown as text, never interpreted as markup.
          await expectText(opened, $.dialogDetails, c.error ?? 'Flashing failed.');
          assert.equal(await page.locator('.result-dialog b').count(), 0);
        }
        await page.waitForSelector($.startButton);
      } finally {
        await opened.close();
      }
    });
  }

  test('re-flash after a verification failure repeats the checks but not the confirmation', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { error: 'Verification failed: mismatch at byte 1' } },
    });
    const { page, host } = opened;
    try {
      await page.click($.startButton);
      await page.waitForSelector('.result-dialog button:has-text("Re-flash")');
      await host.respond('start_flash', { value: { wifiFilePath: null, hotspotMode: true } });
      await page.click('.result-dialog button:has-text("Re-flash")');
      await expectText(opened, $.dialogTitle, 'Flash completed');
      assert.equal(await host.count('start_flash'), 2);
      assert.equal(await host.count('is_flash_elevated'), 2);
      assert.equal((await host.confirms()).length, 1);
    } finally {
      await opened.close();
    }
  });

  test('Start is disabled while its checks run, and a second Start meanwhile is ignored', async () => {
    const opened = await suite.open({ ...withImage, responses: { is_flash_elevated: { hold: true } } });
    const { page, host } = opened;
    try {
      assert.equal(await page.isDisabled($.startButton), false);
      await page.click($.startButton);
      await host.waitForCalls('is_flash_elevated');
      assert.equal(await page.isDisabled($.startButton), true);
      await page.click($.startButton, { force: true });
      await host.respond('is_flash_elevated', { value: true });
      await host.resolve('is_flash_elevated', true);
      await host.waitForCalls('start_flash');
      await page.waitForTimeout(100);
      assert.equal(await host.count('is_flash_elevated'), 1);
      assert.equal(await host.count('start_flash'), 1);
    } finally {
      await opened.close();
    }
  });
});

describe('cancel', () => {
  test('during a download every click asks again, and the end is quiet', async () => {
    const opened = await suite.open({ responses: { ...catalogue, download_varnok_version: { hold: true } } });
    const { page, host } = opened;
    try {
      await page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
      await page.click($.startButton);
      await host.waitForCalls('download_varnok_version');
      await page.click($.cancelButton);
      await expectText(opened, $.status, 'Cancel requested...');
      await page.click($.cancelButton);
      await host.waitForCalls('cancel_download', 2);
      await host.reject('download_varnok_version', 'Download canceled by user.');
      await expectText(opened, $.status, 'Download canceled.');
      assert.equal(await page.isVisible($.dialog), false);
      assert.equal(await host.count('cancel_flash'), 0);
    } finally {
      await opened.close();
    }
  });

  test('during flashing only one cancel_flash is sent', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { hold: true }, cancel_flash: { hold: true } },
    });
    const { page, host } = opened;
    try {
      await page.click($.startButton);
      await host.waitForCalls('start_flash');
      // Both clicks land before the page redraws, so the disabled button cannot swallow the second.
      await page.locator($.cancelButton).evaluate((button: HTMLButtonElement) => {
        button.click();
        button.click();
      });
      await expectText(opened, $.cancelButton, 'Canceling...');
      assert.equal(await page.isDisabled($.cancelButton), true);
      await host.resolve('cancel_flash', null);
      await expectText(opened, $.status, 'Cancel requested...');
      await host.reject('start_flash', 'Flashing canceled by user.');
      await expectText(opened, $.status, 'Flashing canceled.');
      assert.equal(await host.count('cancel_flash'), 1);
      assert.equal(await host.count('cancel_download'), 0);
      assert.equal(await page.isVisible($.dialog), false);
      await page.waitForSelector($.startButton);
    } finally {
      await opened.close();
    }
  });

  test('a failed cancel request can be repeated', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { hold: true }, cancel_flash: { error: 'nope' } },
    });
    const { page, host } = opened;
    try {
      await page.click($.startButton);
      await host.waitForCalls('start_flash');
      await page.click($.cancelButton);
      await expectText(opened, $.status, 'Cancel request failed.');
      await expectText(opened, $.cancelButton, 'Cancel');
      await page.click($.cancelButton);
      await host.waitForCalls('cancel_flash', 2);
    } finally {
      await opened.close();
    }
  });
});
