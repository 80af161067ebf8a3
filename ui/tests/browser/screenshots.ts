// Not a test: writes pictures of the form and of each page dialog for a person to look at.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import {
  CAFE_WIFI,
  HOME_WIFI,
  SD_CARD,
  USB_STICK,
  VERSION_AUTH,
  VERSION_OPEN,
  eventually,
  launchBrowser,
  openPage,
  startServer,
  text,
} from './harness';

const outDir = process.argv[2] ?? 'screenshots';
await mkdir(outDir, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();

const responses = {
  list_flash_targets: { value: [SD_CARD, USB_STICK] },
  list_wifi_networks: { value: { networks: [HOME_WIFI, CAFE_WIFI] } },
  list_varnok_versions: { value: [VERSION_OPEN, VERSION_AUTH] },
  list_cached_varnok_versions: { value: { downloadedVersions: ['1.4.0'], resumableVersions: [] } },
};

type Opened = Awaited<ReturnType<typeof openPage>>;
async function shoot(
  name: string,
  prepare: (opened: Opened) => Promise<void>,
  width = 600,
  options: Parameters<typeof openPage>[2] = {},
) {
  const opened = await openPage(browser, server.url, { responses, ...options });
  await opened.page.setViewportSize({ width, height: 720 });
  await opened.page.waitForSelector(options.userAgent ? '#root > *' : '.app-shell');
  await prepare(opened);
  await opened.page.evaluate(() => document.fonts.ready);
  await opened.page.waitForTimeout(300);
  await opened.page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });
  await opened.close();
}

await shoot('form', async ({ page, host }) => {
  await host.emit('flash-progress', {
    phase: 'flash',
    message: 'Writing',
    bytesWritten: 1,
    totalBytes: 2,
    percent: 42,
  });
  await eventually(async () => {
    if (!(await text(page, '.status-line')).includes('Writing')) throw new Error('no progress yet');
  });
});
await shoot('form-wide', async () => undefined, 1000);
await shoot('start-button-hover', async ({ page }) => {
  await page.hover('button.primary-action.full-width');
});
await shoot('completion-dialog', async ({ page, host }) => {
  await host.respond('start_flash', { value: { wifiFilePath: null, hotspotMode: true } });
  await page.selectOption('#image-source', '1.4.0');
  await host.respond('download_varnok_version', {
    value: { imagePath: 'C:\\Users\\u\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz', alreadyDownloaded: true },
  });
  await page.click('.primary-action');
  await page.waitForSelector('.result-dialog');
});
await shoot('verification-dialog', async ({ page, host }) => {
  await host.respond('download_varnok_version', {
    value: { imagePath: 'C:\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz', alreadyDownloaded: true },
  });
  await host.respond('start_flash', { error: 'Verification failed: mismatch at byte 4096' });
  await page.click('.primary-action');
  await page.waitForSelector('.result-dialog');
});
await shoot('download-failed-dialog', async ({ page, host }) => {
  await host.respond('download_varnok_version', {
    error: 'Network error: HTTP 503 Service Unavailable while fetching the image',
  });
  await page.click('.primary-action');
  await page.waitForSelector('.result-dialog');
});
await shoot('credentials-dialog', async ({ page }) => {
  await page.selectOption('#image-source', '1.5.0-beta');
  await page.click('.primary-action');
  await page.waitForSelector('.credentials-dialog');
  await page.fill('#credentials-username', 'tester');
});
await shoot(
  'missing-and-error',
  async ({ page }) => {
    await page.selectOption('#image-source', '__CUSTOM_IMAGE__');
    await page.selectOption('#wifi', '__CUSTOM__');
    await page.click('.primary-action');
  },
  600,
  {
    responses: {
      ...responses,
      list_flash_targets: { value: [] },
      list_wifi_networks: { error: 'Failed to run `wlanapi`: no wireless adapter' },
    },
  },
);
await shoot(
  'flashing',
  async ({ page, host }) => {
    await page.selectOption('#wifi', 'HomeNet');
    await page.fill('#wifi-password', 'correct horse');
    await page.click('.primary-action');
    await host.waitForCalls('start_flash');
    const total = 3_000_000_000;
    await host.emit('flash-progress', {
      phase: 'flash',
      message: 'Writing image',
      bytesWritten: 100_000_000,
      totalBytes: total,
      percent: 3,
    });
    await page.waitForTimeout(1200);
    await host.emit('flash-progress', {
      phase: 'flash',
      message: 'Writing image',
      bytesWritten: 1_100_000_000,
      totalBytes: total,
      percent: 37,
    });
  },
  600,
  {
    responses: {
      ...responses,
      download_varnok_version: {
        value: { imagePath: 'C:\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz', alreadyDownloaded: true },
      },
      start_flash: { hold: true },
    },
  },
);
await shoot('startup-screen', async () => undefined, 600, {
  userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)',
  responses: { ...responses, is_flash_elevated: { hold: true } },
});
await shoot(
  'image-validation-dialog',
  async ({ page }) => {
    await page.click('.primary-action');
    await page.waitForSelector('.result-dialog');
  },
  600,
  {
    responses: {
      ...responses,
      download_varnok_version: {
        value: { imagePath: 'C:\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz', alreadyDownloaded: true },
      },
      start_flash: {
        error:
          'Invalid input: Image integrity check failed: filename hash `0123456789abcdef` does not match calculated hash `fedcba9876543210`.',
      },
    },
  },
);
await shoot(
  'flashing-failed-dialog',
  async ({ page }) => {
    await page.click('.primary-action');
    await page.waitForSelector('.result-dialog');
  },
  420,
  {
    responses: {
      ...responses,
      download_varnok_version: {
        value: { imagePath: 'C:\\Downloads\\varnok-1.4.0-0123456789abcdef.img.gz', alreadyDownloaded: true },
      },
      start_flash: {
        error: 'Failed to run `diskpart`: DiskPart has encountered an error: The media is write protected.',
      },
    },
  },
);

await browser.close();
await server.close();
console.log(`screenshots written to ${outDir}`);
