// The page with a keyboard and a screen reader: axe-core in every state of the flow, the dialogs'
// focus, the order and look of keyboard focus, what is announced, high contrast and reduced motion.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { accessibleNodes, focused, focusRingVisible, recordAnnouncements, seriousFindings } from './a11y';
import {
  CUSTOM_PATH,
  HOME_WIFI,
  SD_CARD,
  VERSION_AUTH,
  VERSION_OPEN,
  browserSuite,
  eventually,
  selectors as $,
  text,
  type OpenOptions,
  type OpenedPage,
} from './harness';

const suite = browserSuite({ before, after });

const MB = 1048576;
const withImage: OpenOptions = { storage: { 'varnok.lastImagePath': CUSTOM_PATH } };
const FLASH_ACTION = '#flash-action';

function progress(phase: string, bytesWritten: number, percent: number, message = `${phase} message`) {
  return { phase, message, bytesWritten, totalBytes: 100 * MB, percent };
}

async function expectFocus(opened: OpenedPage, expected: string): Promise<void> {
  await eventually(async () => assert.equal(await focused(opened.page), expected));
}

const SCHEMES: Array<{ name: string; options: OpenOptions }> = [
  { name: 'light', options: { colorScheme: 'light' } },
  { name: 'dark', options: { colorScheme: 'dark' } },
  { name: 'forced colours', options: { colorScheme: 'dark', forcedColors: 'active' } },
];

describe('axe-core finds nothing serious in any state of the flow', () => {
  for (const scheme of SCHEMES) {
    test(scheme.name, async () => {
      // A real clock: axe-core waits on timers of its own.
      const opened = await suite.open({
        ...scheme.options,
        openFileAnswers: [CUSTOM_PATH],
        responses: {
          list_varnok_versions: { value: [VERSION_AUTH, VERSION_OPEN] },
          download_varnok_version: { hold: true },
          start_flash: { hold: true },
        },
      });
      const { page, host } = opened;
      const findings: string[] = [];
      const check = async (state: string) => {
        for (const finding of await seriousFindings(page)) findings.push(`${state}: ${finding}`);
      };
      try {
        await page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
        await page.selectOption('#wifi', '__CUSTOM__');
        await page.click($.startButton);
        await page.waitForSelector($.error);
        await check('idle, with what is missing');

        await page.selectOption('#wifi', '__HOTSPOT__');
        await page.click($.startButton);
        await page.waitForSelector('.credentials-dialog');
        await check('credentials dialog');
        await page.click('.credentials-dialog button:has-text("Cancel")');

        await page.selectOption('#image-source', '1.4.0');
        await page.click($.startButton);
        await host.waitForCalls('download_varnok_version');
        await host.emit('download-progress', {
          message: 'Downloading 1.4.0',
          bytesReceived: MB,
          totalBytes: 9 * MB,
          percent: 11,
        });
        await check('downloading');
        await host.reject('download_varnok_version', 'HTTP status client error (503 Service Unavailable) for url');
        await page.waitForSelector($.dialog);
        await check('download failed dialog');
        await page.click('.result-dialog .close-action');

        await page.selectOption('#image-source', '__CUSTOM_IMAGE__');
        await page.waitForSelector('.browse-button');
        await page.selectOption('#wifi', HOME_WIFI.ssid);
        await page.fill('#wifi-password', 'secret');
        await check('ready');

        await page.click($.startButton);
        await host.waitForCalls('start_flash');
        await host.emit('flash-progress', progress('flash', 50 * MB, 50));
        await page.waitForSelector('.flash-step:has-text("Writing")');
        await check('flashing');
        await host.reject('start_flash', 'Verification failed: mismatch at byte 4096');
        await page.waitForSelector('.result-dialog button:has-text("Re-flash")');
        await check('verification failed dialog');
        await page.click('.result-dialog .close-action');

        await page.click($.startButton);
        await host.resolve('start_flash', { wifiFilePath: '/media/card/wifi.txt', hotspotMode: false });
        await page.waitForSelector($.dialog);
        await check('completion dialog');
        assert.deepEqual(findings, []);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('keyboard', () => {
  test('a whole flash with the keyboard alone, from the first Tab to the closed result dialog', async () => {
    const opened = await suite.open({
      openFileAnswers: [CUSTOM_PATH],
      responses: { list_flash_targets: { value: [SD_CARD] }, start_flash: { hold: true } },
    });
    const { page, host } = opened;
    try {
      await eventually(async () => assert.equal(await page.inputValue('#target'), SD_CARD.device));
      await page.keyboard.press('Tab');
      await expectFocus(opened, '#image-source');
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('.browse-button');
      await page.keyboard.press('Tab');
      await expectFocus(opened, 'button:Browse...');
      await page.keyboard.press('Tab');
      await expectFocus(opened, '#target');
      await page.keyboard.press('Tab');
      await expectFocus(opened, 'button:Why is my card not listed?');
      await page.keyboard.press('Tab');
      await expectFocus(opened, '#wifi');
      await page.keyboard.press('ArrowDown');
      await eventually(async () => assert.equal(await page.inputValue('#wifi'), HOME_WIFI.ssid));
      await page.keyboard.press('Tab');
      await expectFocus(opened, '#wifi-password');
      await page.keyboard.type('secret');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      const toggles = await accessibleNodes(page, 'button');
      assert.ok(
        toggles.some((b) => b.name === 'Hide password' && b.pressed === 'true'),
        `the toggle reads as pressed: ${JSON.stringify(toggles)}`,
      );
      assert.equal(await page.getAttribute('#wifi-password', 'type'), 'text');
      await page.keyboard.press('Tab');
      await expectFocus(opened, FLASH_ACTION);
      await page.keyboard.press('Enter');

      const [call] = await host.waitForCalls('start_flash');
      assert.deepEqual(call.args?.request, {
        imagePath: CUSTOM_PATH,
        targetDevice: SD_CARD.device,
        ssid: HOME_WIFI.ssid,
        password: 'secret',
        bssid: HOME_WIFI.bssid,
        targetIdentity: SD_CARD.identity,
      });
      // Cancel takes Start's place and keeps the focus.
      await expectFocus(opened, FLASH_ACTION);
      assert.equal((await text(page, FLASH_ACTION)).trim(), 'Cancel');
      await host.resolve('start_flash', { wifiFilePath: '/media/card/wifi.txt', hotspotMode: false });
      await page.waitForSelector($.dialog);
      await expectFocus(opened, 'button:Close');
      await page.keyboard.press('Enter');
      await page.waitForSelector($.dialog, { state: 'detached' });
      await expectFocus(opened, FLASH_ACTION);
      assert.equal((await text(page, FLASH_ACTION)).trim(), 'Start flashing');
    } finally {
      await opened.close();
    }
  });

  const ORDER = [
    '#image-source',
    'button:Browse...',
    '#target',
    'button:Why is my card not listed?',
    '#wifi',
    '#custom-ssid',
    '#wifi-password',
    'button:',
    FLASH_ACTION,
  ];
  for (const scheme of SCHEMES) {
    test(`Tab reaches every control in reading order, each with a visible focus ring (${scheme.name})`, async () => {
      const opened = await suite.open({
        ...withImage,
        ...scheme.options,
        storage: {
          ...withImage.storage,
          'varnok.lastWifiSelectedOption': '__CUSTOM__',
          'varnok.lastWifiCustomSsid': 'Workshop',
        },
      });
      const { page } = opened;
      try {
        await page.waitForSelector('#custom-ssid');
        const walked: string[] = [];
        const unseen: string[] = [];
        for (let i = 0; i < ORDER.length; i++) {
          await page.keyboard.press('Tab');
          const at = await focused(page);
          walked.push(at);
          const problem = await focusRingVisible(page);
          if (problem) unseen.push(`${at}: ${problem}`);
        }
        assert.deepEqual(walked, ORDER);
        assert.deepEqual(unseen, []);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('dialogs hold the keyboard focus while open', () => {
  const cases: Array<{
    name: string;
    options: OpenOptions;
    open: (o: OpenedPage) => Promise<void>;
    dialog: string;
    description: string;
    initial: string;
    // The focus after each Tab from the initial element, round the dialog and back.
    round: string[];
    closeWith: string;
  }> = [
    {
      name: 'completion',
      options: { ...withImage, responses: { start_flash: { value: { wifiFilePath: null, hotspotMode: true } } } },
      open: async ({ page }) => page.click($.startButton),
      dialog: 'Flash completed',
      description: 'At first boot, connect to the Wi-Fi network "varnok". The SD card can be removed now.',
      initial: 'button:Close',
      round: ['button:Close'],
      closeWith: 'Escape',
    },
    {
      name: 'verification failed, with Re-flash',
      options: { ...withImage, responses: { start_flash: { error: 'Verification failed: mismatch at byte 4096' } } },
      open: async ({ page }) => page.click($.startButton),
      dialog: 'Verification failed',
      description:
        'The SD card did not give back what was written to it. Flash it again; if that fails too, try another card. ' +
        'Verification failed. The SD card cannot be used. Would you like to re-flash it now?',
      initial: 'button:Close',
      // The folded details come first, then the buttons.
      round: ['summary:Details', 'button:Re-flash', 'button:Close'],
      closeWith: 'Enter',
    },
    {
      name: 'download failed',
      options: {
        responses: {
          list_varnok_versions: { value: [VERSION_OPEN] },
          download_varnok_version: { error: 'operation timed out' },
        },
      },
      open: async ({ page }) => {
        await page.waitForSelector('#image-source option[value="1.4.0"]', { state: 'attached' });
        await page.click($.startButton);
      },
      dialog: 'Download failed',
      description: 'Reason: TIMEOUT',
      initial: 'button:Close',
      round: ['summary:Details', 'button:Close'],
      closeWith: 'Enter',
    },
    {
      name: 'credentials',
      options: { responses: { list_varnok_versions: { value: [VERSION_AUTH] } } },
      open: async ({ page }) => {
        await page.waitForSelector('#image-source option[value="1.5.0-beta"]', { state: 'attached' });
        await page.click($.startButton);
      },
      dialog: 'Credentials required',
      description: 'Enter credentials for 1.5.0-beta.',
      initial: '#credentials-username',
      // "OK" stays out of the round while it is disabled.
      round: ['#credentials-password', 'button:', 'button:Cancel', '#credentials-username'],
      closeWith: 'Escape',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await suite.open(c.options);
      const { page, host } = opened;
      const dialog = `[role="dialog"][aria-label="${c.dialog}"]`;
      try {
        await c.open(opened);
        await page.waitForSelector(dialog);
        await expectFocus(opened, c.initial);

        const dialogs = await accessibleNodes(page, 'dialog');
        assert.deepEqual(
          dialogs.map((d) => [d.name, d.description]),
          [[c.dialog, c.description]],
        );
        const form = await accessibleNodes(page, 'combobox');
        assert.deepEqual(form, [], 'the form behind the dialog is out of the accessibility tree');

        const forward: string[] = [];
        for (let i = 0; i < c.round.length; i++) {
          await page.keyboard.press('Tab');
          forward.push(await focused(page));
        }
        assert.deepEqual(forward, c.round);
        await page.keyboard.press('Shift+Tab');
        assert.equal(await focused(page), c.round.length > 1 ? c.round[c.round.length - 2] : c.round[0]);

        // Neither another key nor a click beside the card closes it.
        await page.keyboard.press('a');
        await page.mouse.click(3, 3);
        await page.waitForTimeout(100);
        assert.ok(await page.isVisible(dialog), 'the dialog stays open');
        await page.keyboard.press('Tab');
        assert.ok(
          await page.evaluate((d) => document.querySelector(d)!.contains(document.activeElement), dialog),
          'a Tab after a click beside the card lands inside the dialog',
        );

        const flashes = await host.count('start_flash');
        if (c.closeWith === 'Enter') {
          await page.focus('.result-dialog .close-action');
          await page.keyboard.press('Enter');
        } else {
          if (c.name === 'credentials') {
            // Enter in an empty form does nothing.
            await page.focus('#credentials-username');
            await page.keyboard.press('Enter');
            await page.waitForTimeout(100);
            assert.ok(await page.isVisible(dialog), 'Enter with empty fields keeps the dialog');
          }
          // Esc closes the dialog as its Close or Cancel would.
          if (c.closeWith === 'Escape') await page.keyboard.press('Escape');
          else await page.click(`${dialog} button:has-text("Cancel")`);
        }
        await page.waitForSelector(dialog, { state: 'detached' });
        assert.equal(await host.count('start_flash'), flashes, 'closing started nothing');
        assert.equal(await host.count('download_varnok_version'), c.name === 'download failed' ? 1 : 0);
        await expectFocus(opened, FLASH_ACTION);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('what a screen reader hears', () => {
  const JOB = [
    progress('prepare', 0, 0, 'Validating image checksum'),
    progress('prepare', 40 * MB, 40, 'Validating image checksum (40%)'),
    progress('prepare', 80 * MB, 80, 'Validating image checksum (80%)'),
    progress('prepare', 0, 0, 'Unmounting target disk'),
    progress('flash', 0, 0),
    progress('flash', 30 * MB, 30),
    progress('flash', 60 * MB, 60),
    progress('flush', 100 * MB, 100),
    progress('verify', 0, 0),
    progress('verify', 50 * MB, 50),
    progress('flush', 100 * MB, 100, 'Writing and flushing the image header'),
    progress('verify', 100 * MB, 100),
    progress('mount', 100 * MB, 100),
    progress('config', 100 * MB, 100),
    progress('finalize', 100 * MB, 100),
  ];
  const PASSES = [
    'Starting flash...',
    'Checking image · step 1 of 4',
    'Writing · step 2 of 4',
    'Verifying · step 3 of 4',
    'Finishing · step 4 of 4',
  ];
  const cases = [
    {
      name: 'a finished flash: each pass once, then the result dialog',
      ending: { value: { hotspotMode: true } },
      tail: [],
    },
    {
      name: 'a canceled flash: each pass once, then the outcome',
      ending: { error: 'Flashing canceled by user.' },
      tail: ['Flashing canceled.'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await suite.open({ ...withImage, responses: { start_flash: { hold: true } } });
      const { page, host } = opened;
      try {
        const announced = await recordAnnouncements(page);
        await page.click($.startButton);
        await host.waitForCalls('start_flash');
        for (const event of JOB) {
          await host.emit('flash-progress', event);
          await page.waitForTimeout(20);
        }
        assert.equal(await text(page, '.flash-step'), 'Finishing · step 4 of 4');
        if ('value' in c.ending) await host.resolve('start_flash', c.ending.value);
        else await host.reject('start_flash', c.ending.error);
        await page.waitForSelector($.startButton);
        await page.waitForTimeout(100);
        assert.deepEqual(await announced(), [...PASSES, ...c.tail]);
        assert.equal(await text(page, '.flash-step'), '', 'the pass is shown only while flashing');
      } finally {
        await opened.close();
      }
    });
  }

  test('what keeps Start from going on is announced and read with the button and the target list', async () => {
    const opened = await suite.open({
      fakeClock: true,
      responses: { list_flash_targets: { error: 'Failed to run `lsblk`: exit 1' } },
    });
    const { page } = opened;
    try {
      const announced = await recordAnnouncements(page);
      await page.click($.startButton);
      await page.waitForSelector($.error);
      const error = 'Select an SD target before starting.';
      assert.deepEqual(await announced(), [error]);
      // Browsers name the button as it is drawn, in capitals.
      const start = (await accessibleNodes(page, 'button')).find((b) => b.name.toLowerCase() === 'start flashing');
      assert.equal(start?.description, `Missing: select an image file ${error}`);
      const target = (await accessibleNodes(page, 'combobox')).find((b) => b.name === 'Target SD card');
      assert.equal(target?.description, 'Failed to run `lsblk`: exit 1');
    } finally {
      await opened.close();
    }
  });

  test('symbols that tell success from warning are named; decorative ones are silent', async () => {
    const opened = await suite.open({
      ...withImage,
      responses: { start_flash: { error: 'Failed to run `diskpart`: exit 5' } },
    });
    try {
      await opened.page.click($.startButton);
      await opened.page.waitForSelector($.dialog);
      const images = await accessibleNodes(opened.page, 'image');
      assert.deepEqual(
        images.map((i) => i.name),
        ['Warning'],
      );
    } finally {
      await opened.close();
    }
  });
});

describe('high contrast and reduced motion', () => {
  test('with forced colours the bar fill, the dots and the focus ring stand out in system colours', async () => {
    const opened = await suite.open({
      ...withImage,
      forcedColors: 'active',
      responses: { start_flash: { hold: true } },
    });
    const { page, host } = opened;
    try {
      await page.click($.startButton);
      await host.waitForCalls('start_flash');
      await host.emit('flash-progress', progress('flash', 50 * MB, 50));
      const colours = await page.evaluate(() => {
        const background = (selector: string) =>
          getComputedStyle(document.querySelector(selector)!).backgroundColor;
        return {
          panel: background('.flash-panel'),
          track: background('.progress-track'),
          fill: background('.progress-fill'),
          dot: background('.refresh-dot'),
        };
      });
      assert.notEqual(colours.fill, colours.track, 'the fill shows on its track');
      assert.notEqual(colours.dot, colours.panel, 'the refresh dot shows on its panel');
      await page.focus(FLASH_ACTION);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      assert.equal(await focusRingVisible(page), null);
    } finally {
      await opened.close();
    }
  });

  const motions: Array<{ reducedMotion: 'reduce' | 'no-preference'; endless: boolean }> = [
    { reducedMotion: 'no-preference', endless: true },
    { reducedMotion: 'reduce', endless: false },
  ];
  for (const m of motions) {
    test(`a running Wi-Fi scan ${m.endless ? 'pulses' : 'stays still'} with motion ${m.reducedMotion}`, async () => {
      const opened = await suite.open({
        reducedMotion: m.reducedMotion,
        responses: { list_wifi_networks: { hold: true } },
      });
      try {
        await opened.page.waitForSelector('.refresh-dot.scanning');
        const endless = await opened.page.evaluate(
          () => document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity).length,
        );
        assert.equal(endless > 0, m.endless, `${endless} endless animations`);
      } finally {
        await opened.close();
      }
    });
  }
});
