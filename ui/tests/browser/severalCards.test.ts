// Several cards from one Start: choosing them, confirming them, one row per card while they run,
// a result per card, re-flashing only the failed ones, and axe-core in each of these states.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { accessibleNodes, seriousFindings } from './a11y';
import { CUSTOM_PATH, browserSuite, eventually, selectors as $, text, type OpenedPage, type Response } from './harness';

const suite = browserSuite({ before, after });

const card = (letter: string, name: string, extra: Record<string, unknown> = {}) => ({
  device: `sd${letter}`,
  displayName: `${name} (/dev/sd${letter})`,
  sizeBytes: 31914983424,
  storageKind: 'sdCard',
  identity: `diskseq:${letter.charCodeAt(0)}:31914983424`,
  removable: true,
  ...extra,
});
const CARD_B = card('b', 'Reader B');
const CARD_C = card('c', 'Reader C');
const CARD_D = card('d', 'Reader D');
const FIXED = card('a', 'Internal SSD', { storageKind: 'otherStorage', removable: false });
type Target = typeof CARD_B;

const CHECKBOXES = '.more-cards input[type="checkbox"]';
const MB = 1048576;

function progress(device: string | undefined, phase: string, percent: number, message = `${phase} message`) {
  const event: Record<string, unknown> = { phase, message, bytesWritten: percent * MB, totalBytes: 100 * MB, percent };
  if (device !== undefined) event.device = device;
  return event;
}

const ok = (device: string) => ({ device, ok: true, error: null, wifiConfigPath: null });
const failed = (device: string, error: string) => ({ device, ok: false, error, wifiConfigPath: null });
const ended = (outcome: ReturnType<typeof failed>, erased: boolean) => ({ ...outcome, erased });

const WRITE_ERROR = 'I/O error: cannot write the SD card sdc at byte 31457280: Raw disk returned a short sector write';
// A failure that writing the same card again may cure.
const MISMATCH = 'Verification failed: mismatch at byte 4096';
const ERASED_NOTE = 'The SD card was erased and holds no usable system: flash it again before use.';

async function open(targets: Target[], responses: Record<string, Response> = {}, confirmAnswers?: boolean[]) {
  const opened = await suite.open({
    storage: { 'varnok.lastImagePath': CUSTOM_PATH },
    fakeClock: true,
    confirmAnswers,
    responses: { list_flash_targets: { value: targets }, start_flash_cards: { hold: true }, ...responses },
  });
  await eventually(async () => assert.equal(await opened.page.locator('#target option').count(), targets.length));
  return opened;
}

async function tick(opened: OpenedPage, devices: string[]): Promise<void> {
  for (const device of devices) await opened.page.check(`${CHECKBOXES}[value="${device}"]`);
}

async function cardsRequested(opened: OpenedPage, count = 1) {
  const calls = await opened.host.waitForCalls('start_flash_cards', count);
  return calls[count - 1].args?.request as { targets: Array<{ device: string; identity: string | null }>; ssid: string };
}

/** Ticks `devices` beside the selected card and starts; yields the run's request. */
async function startWith(opened: OpenedPage, devices: string[]) {
  await tick(opened, devices);
  await opened.page.click($.startButton);
  return cardsRequested(opened);
}

async function rowTexts(opened: OpenedPage): Promise<string[]> {
  return opened.page.locator('.card-row').allTextContents();
}

describe('choosing several cards', () => {
  test('only removable cards beside a removable selection are offered; one card keeps its panel', async () => {
    const alone = await open([FIXED, CARD_B]);
    try {
      await alone.page.selectOption('#target', CARD_B.device);
      assert.equal(await alone.page.locator('.more-cards').count(), 0, 'one card and a fixed disk: no choice');
    } finally {
      await alone.close();
    }
    const opened = await open([FIXED, CARD_B, CARD_C, CARD_D]);
    try {
      await opened.page.selectOption('#target', CARD_B.device);
      assert.deepEqual(await opened.page.locator(CHECKBOXES).evaluateAll((boxes) => boxes.map((b) => (b as HTMLInputElement).value)), [
        CARD_C.device,
        CARD_D.device,
      ]);
      assert.match(await text(opened.page, '.more-cards'), /31\.9 GB · SD card · Reader C \(\/dev\/sdc\)/);
      await opened.page.selectOption('#target', FIXED.device);
      assert.equal(await opened.page.locator('.more-cards').count(), 0, 'a fixed disk never joins');
    } finally {
      await opened.close();
    }
  });
});

describe('a run of several cards', () => {
  test('two cards: one confirmation naming both, a row per card, one result listing both', async () => {
    const opened = await open([CARD_B, CARD_C]);
    const { page, host } = opened;
    try {
      await tick(opened, [CARD_C.device]);
      await page.click($.startButton);
      const request = await cardsRequested(opened);
      assert.deepEqual(request.targets, [
        { device: CARD_B.device, identity: CARD_B.identity },
        { device: CARD_C.device, identity: CARD_C.identity },
      ]);
      assert.equal(await host.count('start_flash'), 0);
      const [confirm] = await host.confirms();
      assert.deepEqual(confirm.options, { title: 'Confirm flashing', kind: 'warning', okLabel: 'Start flashing', cancelLabel: 'Cancel' });
      assert.match(confirm.message, /Reader B \(\/dev\/sdb\)\n- .*Reader C \(\/dev\/sdc\)\n/);
      assert.match(confirm.message, /erase all data on each of these SD cards/);

      await host.emit('flash-progress', progress(undefined, 'prepare', 40, 'Validating image checksum (40%)'));
      await host.emit('flash-progress', progress(CARD_B.device, 'flash', 50, 'Writing image to SD card'));
      await host.emit('flash-progress', progress(CARD_C.device, 'verify', 20, 'Verifying written image'));
      await eventually(async () => {
        const rows = await rowTexts(opened);
        assert.match(rows[0], /sdb.*Writing · step 2 of 4.*33%/);
        assert.match(rows[1], /sdc.*Verifying · step 3 of 4.*63%/);
      });
      const bars = (await accessibleNodes(page, 'progressbar')).map((n) => n.name);
      assert.ok(bars.includes(`Progress of 31.9 GB · SD card · ${CARD_B.displayName}`), bars.join(' | '));
      assert.equal(await text(page, '.card-summary'), '0 of 2 cards done, 0 failed');
      await host.emit('flash-progress', progress(CARD_B.device, 'done', 100, 'Flashing completed'));
      await eventually(async () => assert.equal(await text(page, '.card-summary'), '1 of 2 cards done, 0 failed'));

      await host.resolve('start_flash_cards', { cards: [ok(CARD_B.device), ok(CARD_C.device)] });
      await page.waitForSelector($.dialog);
      assert.equal(await text(page, $.dialogTitle), 'Flash completed');
      assert.match(await text(page, $.dialogDetails), /Reader B \(\/dev\/sdb\): ready\n.*Reader C \(\/dev\/sdc\): ready/);
      assert.equal(await page.locator('.result-dialog button:has-text("Re-flash")').count(), 0);
      assert.equal(await text(page, $.status), 'Flash completed.');
    } finally {
      await opened.close();
    }
  });

  test('three cards with one failing: its row shows the error, and re-flash writes only that card', async () => {
    const opened = await open([CARD_B, CARD_C, CARD_D]);
    const { page, host } = opened;
    try {
      await startWith(opened, [CARD_C.device, CARD_D.device]);
      await host.resolve('start_flash_cards', {
        cards: [ok(CARD_B.device), failed(CARD_C.device, 'Verification failed: mismatch at byte 4096'), ok(CARD_D.device)],
      });
      await page.waitForSelector('.result-dialog button:has-text("Re-flash")');
      assert.equal(await text(page, $.dialogTitle), 'Flashing failed');
      assert.match(await text(page, $.dialogDetails), /sdc\): failed: Verification failed: mismatch at byte 4096/);
      const rows = await rowTexts(opened);
      assert.match(rows[1], /Failed.*Verification failed: mismatch at byte 4096/);
      assert.match(rows[0], /Ready/);

      await page.click('.result-dialog button:has-text("Re-flash")');
      const again = await cardsRequested(opened, 2);
      assert.deepEqual(again.targets, [{ device: CARD_C.device, identity: CARD_C.identity }]);
      assert.equal((await host.confirms()).length, 1, 'the unchanged failed card is not asked about again');
    } finally {
      await opened.close();
    }
  });

  test('a card failing mid-run shows its error in its row at once, said once, while the others go on', async () => {
    const opened = await open([CARD_B, CARD_C, CARD_D]);
    const { page, host } = opened;
    try {
      await startWith(opened, [CARD_C.device, CARD_D.device]);
      // Every text the screen reader's live region takes, in order.
      await page.evaluate(() => {
        const region = document.querySelector('.flash-panel [role="status"]')!;
        const said: string[] = ((window as any).__said = []);
        new MutationObserver(() => said.push(region.textContent ?? '')).observe(region, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      for (const device of [CARD_B.device, CARD_C.device, CARD_D.device]) {
        await host.emit('flash-progress', progress(device, 'flash', 30, 'Writing image to SD card'));
      }
      await host.emit('flash-card-ended', ended(failed(CARD_C.device, WRITE_ERROR), true));
      await eventually(async () => {
        const rows = await rowTexts(opened);
        assert.match(rows[1], /sdc.*Failed.*/);
        assert.ok(rows[1].includes(WRITE_ERROR) && rows[1].includes(ERASED_NOTE), rows[1]);
      });
      assert.equal(await page.evaluate(() => (window as any).__fake.pendingCount('start_flash_cards')), 1, 'the run goes on');
      assert.equal(await text(page, '.card-summary'), '0 of 3 cards done, 1 failed');

      await host.emit('flash-progress', progress(CARD_C.device, 'flash', 90, 'Writing image to SD card'));
      for (const device of [CARD_B.device, CARD_D.device]) {
        await host.emit('flash-progress', progress(device, 'verify', 40, 'Verifying written image'));
      }
      await eventually(async () => {
        const rows = await rowTexts(opened);
        assert.match(rows[0], /sdb.*Verifying · step 3 of 4.*72%/);
        assert.match(rows[2], /sdd.*Verifying · step 3 of 4.*72%/);
      });
      assert.match((await rowTexts(opened))[1], /Failed.*24%/, 'a failed row no longer moves');
      assert.equal(await page.locator('.card-row.failed').count(), 1);
      // The run's bar counts the failed card where it stopped, and is tinted; the status says what runs.
      assert.equal(await text(page, $.percent), '56%');
      assert.equal(await page.locator('.flash-panel .progress-row .progress-track.has-failure').count(), 1);
      assert.equal(await text(page, $.status), 'Verifying 2 SD cards...');
      const said = (await page.evaluate(() => (window as any).__said)) as string[];
      assert.deepEqual(
        said.filter((line) => line.includes('sdc')),
        [`sdc: failed: ${WRITE_ERROR} ${ERASED_NOTE}`],
      );

      await host.resolve('start_flash_cards', {
        cards: [ok(CARD_B.device), failed(CARD_C.device, WRITE_ERROR), ok(CARD_D.device)],
      });
      // The card stopped taking data: writing it again cannot help, so another card is advised.
      await page.waitForSelector($.dialog);
      assert.equal(await page.locator('.result-dialog button:has-text("Re-flash")').count(), 0);
      assert.equal(
        await text(page, '.result-dialog .dialog-lead'),
        'sdc: The SD card stopped accepting data at 31.5 MB: it is probably faulty. Try another card.',
      );
      assert.equal(await text(page, $.dialogMessage), '1 of 3 SD cards failed; 2 are ready. Try another card for it.');
      assert.match(await text(page, $.dialogDetails), new RegExp(`Reader C \\(/dev/sdc\\): failed: ${WRITE_ERROR}`));
      const rows = await rowTexts(opened);
      assert.ok(rows[1].includes(ERASED_NOTE), 'the answer keeps what the card\'s end said');
      assert.match(rows[0], /Ready/);
      assert.match(rows[2], /Ready/);
    } finally {
      await opened.close();
    }
  });

  // A card the run gave up on after the cancel is still a cancel, and its note stays on show.
  test('cancel stops every card with one request and no dialog', async () => {
    const opened = await open([CARD_B, CARD_C]);
    const { page, host } = opened;
    try {
      await tick(opened, [CARD_C.device]);
      await page.click($.startButton);
      await cardsRequested(opened);
      await page.click($.cancelButton);
      assert.equal(await text(page, $.cancelButton), 'Canceling...');
      const stillWriting = `The SD card ${CARD_C.device} is still finishing a write; wait before you pull it out.`;
      await host.resolve('start_flash_cards', {
        cards: [failed(CARD_B.device, 'Flashing canceled by user.'), failed(CARD_C.device, `Flashing canceled by user. ${stillWriting}`)],
      });
      await eventually(async () => assert.equal(await text(page, $.status), `Flashing canceled. ${stillWriting}`));
      assert.equal(await host.count('cancel_flash'), 1);
      assert.equal(await page.locator($.dialog).count(), 0);
    } finally {
      await opened.close();
    }
  });

  test('a card swapped after it was ticked drops out; a failed card swapped before re-flash is asked about again', async () => {
    const swappedC = { ...CARD_C, identity: 'diskseq:900:31914983424' };
    const opened = await open([CARD_B, CARD_C, CARD_D]);
    const { page, host } = opened;
    try {
      await tick(opened, [CARD_C.device, CARD_D.device]);
      await host.respond('list_flash_targets', { value: [CARD_B, swappedC, CARD_D] });
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(await page.isChecked(`${CHECKBOXES}[value="sdc"]`), false));
      await page.click($.startButton);
      const first = await cardsRequested(opened);
      assert.deepEqual(first.targets.map((t) => t.device), [CARD_B.device, CARD_D.device]);
      assert.doesNotMatch((await host.confirms())[0].message, /Reader C/);

      await host.resolve('start_flash_cards', {
        cards: [ok(CARD_B.device), failed(CARD_D.device, 'Verification failed: mismatch at byte 1')],
      });
      await page.waitForSelector('.result-dialog button:has-text("Re-flash")');
      const swappedD = { ...CARD_D, identity: 'diskseq:901:31914983424' };
      await host.respond('list_flash_targets', { value: [CARD_B, swappedC, swappedD] });
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(await host.count('list_flash_targets') >= 3, true));
      await page.click('.result-dialog button:has-text("Re-flash")');
      const again = await cardsRequested(opened, 2);
      assert.deepEqual(again.targets, [{ device: CARD_D.device, identity: swappedD.identity }]);
      const confirms = await host.confirms();
      assert.equal(confirms.length, 2, 'the changed card is asked about again');
      assert.match(confirms[1].message, /Targets \(1 SD card\):\n- .*Reader D/);
    } finally {
      await opened.close();
    }
  });
});

// The page came back while a run of several cards went on (its web view's process ended, or it was
// reloaded): the core kept the run's outcome, and the new page shows every card's end.
describe('a run of several cards whose page was lost', () => {
  const targets = [
    { device: CARD_B.device, identity: CARD_B.identity },
    { device: CARD_C.device, identity: CARD_C.identity },
  ];
  const cases = [
    {
      name: 'every card ready, in hotspot mode',
      kept: { targets, result: { cards: [ok(CARD_B.device), ok(CARD_C.device)] }, error: null },
      title: 'Flash completed',
      details: /Reader B \(\/dev\/sdb\): ready\n.*Reader C \(\/dev\/sdc\): ready/,
      rows: [/sdb.*Ready/, /sdc.*Ready/],
      status: 'Flash completed.',
      reflashed: null,
    },
    {
      name: 'one card failed: Re-flash writes it alone',
      kept: { targets, result: { cards: [ok(CARD_B.device), failed(CARD_C.device, MISMATCH)] }, error: null },
      title: 'Flashing failed',
      details: /Reader B \(\/dev\/sdb\): ready\n.*Reader C \(\/dev\/sdc\): failed: Verification failed/,
      rows: [/sdb.*Ready/, /sdc.*Failed.*Verification failed/],
      status: 'Flashing failed.',
      reflashed: [{ device: CARD_C.device, identity: CARD_C.identity }],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const opened = await open([CARD_B, CARD_C], { take_flash_outcome: { value: c.kept } });
      const { page, host } = opened;
      try {
        await page.waitForSelector($.dialog);
        assert.equal(await text(page, $.dialogTitle), c.title);
        assert.match(await text(page, $.dialogDetails), c.details);
        assert.equal(await text(page, $.status), c.status);
        const rows = await rowTexts(opened);
        assert.equal(rows.length, c.rows.length);
        c.rows.forEach((row, index) => assert.match(rows[index], row));
        if (c.reflashed === null) {
          assert.equal(await page.locator('.result-dialog button:has-text("Re-flash")').count(), 0);
          return;
        }
        await page.click('.result-dialog button:has-text("Re-flash")');
        assert.deepEqual((await cardsRequested(opened)).targets, c.reflashed);
        assert.equal((await host.confirms()).length, 0, 'the same card is not asked about again');
        assert.equal(await host.count('start_flash'), 0);
      } finally {
        await opened.close();
      }
    });
  }
});

describe('axe-core finds nothing serious in the states of several cards', () => {
  test('choosing, running with a failed row, and the result', async () => {
    const opened = await suite.open({
      storage: { 'varnok.lastImagePath': CUSTOM_PATH },
      responses: { list_flash_targets: { value: [CARD_B, CARD_C, FIXED] }, start_flash_cards: { hold: true } },
    });
    const { page, host } = opened;
    const findings: string[] = [];
    const check = async (state: string) => {
      for (const finding of await seriousFindings(page)) findings.push(`${state}: ${finding}`);
    };
    try {
      await page.waitForSelector(CHECKBOXES);
      await tick(opened, [CARD_C.device]);
      await check('choosing');
      await page.click($.startButton);
      await cardsRequested(opened);
      await host.emit('flash-progress', progress(CARD_B.device, 'flash', 30, 'Writing image to SD card'));
      await host.emit('flash-card-ended', ended(failed(CARD_C.device, 'I/O error at byte 0'), true));
      await page.waitForSelector('.card-row.failed .card-erased');
      await check('running');
      await host.resolve('start_flash_cards', { cards: [ok(CARD_B.device), failed(CARD_C.device, 'I/O error at byte 0')] });
      await page.waitForSelector($.dialog);
      await check('result');
      assert.deepEqual(findings, []);
    } finally {
      await opened.close();
    }
  });
});
