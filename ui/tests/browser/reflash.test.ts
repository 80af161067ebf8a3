// Re-flash after a failed verification: the target list keeps refreshing behind the result dialog,
// so a reseated card can move the selection; the re-flash must still write the disk that failed,
// and only the card that failed: another card swapped into the same reader is a new disk.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  CUSTOM_PATH,
  SD_CARD,
  USB_STICK,
  browserSuite,
  eventually,
  selectors as $,
  text,
  type OpenedPage,
  type Response,
} from './harness';

const suite = browserSuite({ before, after });

const SD_LABEL = '31.9 GB · SD card · Generic SD Reader';
type Target = typeof SD_CARD;
/** Another card of the same size in the same reader, under the same device name. */
const SWAPPED_SD_CARD: Target = { ...SD_CARD, identity: 'uid:SD-CARD-B:31914983424' };
const CHANGED = `Invalid input: The SD card ${SD_CARD.device} changed since it was listed; select it again.`;
const COMPLETED: Response = { value: { wifiFilePath: null, hotspotMode: true } };

/** Opens the page, flashes the SD card into a verification failure, and waits for the dialog. */
async function failedVerification(confirmAnswers: boolean[]): Promise<OpenedPage> {
  const opened = await suite.open({
    storage: { 'varnok.lastImagePath': CUSTOM_PATH },
    fakeClock: true,
    confirmAnswers,
    responses: {
      list_flash_targets: { value: [SD_CARD, USB_STICK] },
      start_flash: { error: 'Verification failed: mismatch at byte 4096' },
    },
  });
  await eventually(async () => assert.equal(await opened.page.inputValue('#target'), SD_CARD.device));
  await opened.page.click($.startButton);
  await opened.page.waitForSelector('.result-dialog button:has-text("Re-flash")');
  return opened;
}

/** Lets one target refresh answer with `targets` while the dialog stays open. */
async function listed(opened: OpenedPage, targets: Target[]): Promise<void> {
  const before = await opened.host.count('list_flash_targets');
  await opened.host.respond('list_flash_targets', { value: targets });
  await opened.page.clock.runFor(2000);
  await opened.host.waitForCalls('list_flash_targets', before + 1);
  await eventually(async () =>
    assert.equal(await opened.page.locator('#target option').count(), Math.max(1, targets.length)),
  );
}

async function targetsFlashed(opened: OpenedPage): Promise<Array<[string, string | null]>> {
  return (await opened.host.calls('start_flash')).map((c) => {
    const request = c.args?.request as { targetDevice: string; targetIdentity: string | null };
    return [request.targetDevice, request.targetIdentity];
  });
}

const SD_A: [string, string] = [SD_CARD.device, SD_CARD.identity];
const SD_B: [string, string] = [SD_CARD.device, SWAPPED_SD_CARD.identity];

describe('re-flash after a verification failure', () => {
  const cases: Array<{
    name: string;
    // Target listings answered while the dialog is open, in order.
    refreshes: Target[][];
    confirmAnswers: boolean[];
    reflashAnswer?: Response;
    // Device and identity of each start_flash.
    flashed: Array<[string, string | null]>;
    confirms: number;
    error: string;
    status: string;
    selection: string;
  }> = [
    {
      name: 'the failed disk still selected: written again without asking',
      refreshes: [[USB_STICK, SD_CARD]],
      confirmAnswers: [true],
      flashed: [SD_A, SD_A],
      confirms: 1,
      error: '',
      status: 'Flash completed.',
      selection: SD_CARD.device,
    },
    {
      name: 'card swapped before the listing saw it: the old identity is sent and the core refuses it',
      refreshes: [],
      confirmAnswers: [true],
      reflashAnswer: { error: CHANGED },
      flashed: [SD_A, SD_A],
      confirms: 1,
      error: '',
      status: 'Flashing failed.',
      selection: SD_CARD.device,
    },
    {
      name: 'a refresh shows another card under the failed name: a new disk, confirmed and sent as such',
      refreshes: [[SWAPPED_SD_CARD, USB_STICK]],
      confirmAnswers: [true, true],
      flashed: [SD_A, SD_B],
      confirms: 2,
      error: '',
      status: 'Flash completed.',
      selection: SD_CARD.device,
    },
    {
      name: 'card reseated, selection moved: asks again for the failed disk, then writes it',
      refreshes: [[USB_STICK], [SD_CARD, USB_STICK]],
      confirmAnswers: [true, true],
      flashed: [SD_A, SD_A],
      confirms: 2,
      error: '',
      status: 'Flash completed.',
      selection: USB_STICK.device,
    },
    {
      name: 'card reseated, selection moved, user declines: nothing written',
      refreshes: [[USB_STICK], [SD_CARD, USB_STICK]],
      confirmAnswers: [true, false],
      flashed: [SD_A],
      confirms: 2,
      error: '',
      status: 'Flashing canceled.',
      selection: USB_STICK.device,
    },
    {
      name: 'the failed disk is gone: stops at the target check and leaves the selection',
      refreshes: [[USB_STICK]],
      confirmAnswers: [true],
      flashed: [SD_A],
      confirms: 1,
      error: 'Select an SD target before starting.',
      status: 'Verification failed.',
      selection: USB_STICK.device,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await failedVerification(c.confirmAnswers);
      const { page, host } = opened;
      try {
        for (const targets of c.refreshes) await listed(opened, targets);
        await host.respond('start_flash', c.reflashAnswer ?? COMPLETED);
        await page.click('.result-dialog button:has-text("Re-flash")');
        await eventually(async () => assert.equal(await text(page, $.status), c.status));
        await page.waitForSelector($.startButton);
        assert.deepEqual(await targetsFlashed(opened), c.flashed);
        const confirms = await host.confirms();
        assert.equal(confirms.length, c.confirms);
        for (const confirm of confirms) assert.match(confirm.message, new RegExp(`\nTarget: ${SD_LABEL}\n`));
        assert.equal(await text(page, $.error), c.error);
        assert.equal(await page.inputValue('#target'), c.selection);
        assert.equal(await host.count('is_flash_elevated'), 2, 'the checks run again');
      } finally {
        await opened.close();
      }
    });
  }
});

// The page came back after its web view's process ended during a flash: the core kept the flash's
// outcome, and the new page shows it as the lost page would have, Re-flash writing the same card.
describe('a flash whose page was lost', () => {
  const cases = [
    {
      name: 'completed',
      kept: { result: { wifiFilePath: null, hotspotMode: true }, error: null },
      status: 'Flash completed.',
      reflash: false,
    },
    {
      name: 'failed its verification',
      kept: { result: null, error: 'Verification failed: mismatch at byte 4096' },
      status: 'Verification failed.',
      reflash: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await suite.open({
        storage: { 'varnok.lastImagePath': CUSTOM_PATH },
        responses: {
          list_flash_targets: { value: [SD_CARD, USB_STICK] },
          take_flash_outcome: {
            value: { targetDevice: SD_CARD.device, targetIdentity: SD_CARD.identity, ...c.kept },
          },
          start_flash: COMPLETED,
        },
      });
      await opened.page.waitForSelector($.dialog);
      await eventually(async () => assert.equal(await text(opened.page, $.status), c.status));
      assert.equal(await opened.host.count('start_flash'), 0);
      if (!c.reflash) return;
      await eventually(async () => assert.equal(await opened.page.inputValue('#target'), SD_CARD.device));
      await opened.page.click('.result-dialog button:has-text("Re-flash")');
      await eventually(async () => assert.equal(await opened.host.count('start_flash'), 1));
      assert.deepEqual(await targetsFlashed(opened), [[SD_CARD.device, SD_CARD.identity]]);
    });
  }
});
