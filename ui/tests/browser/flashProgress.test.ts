// Panel 04 during a flash: the whole flash's time left beside the step, what Cancel takes away,
// and what the page says about a card that a stopped flash left erased.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { seriousFindings } from './a11y';
import { CUSTOM_PATH, browserSuite, eventually, selectors as $, text } from './harness';

const suite = browserSuite({ before, after });
const MB = 1048576;
const ERASED = 'The SD card was erased and holds no usable system: flash it again before use.';

function progress(phase: string, bytesWritten: number, message = `${phase} message`) {
  const percent = Math.round((bytesWritten / (100 * MB)) * 100);
  return { phase, message, bytesWritten, totalBytes: 100 * MB, percent };
}

async function expectText(page: import('playwright-core').Page, selector: string, expected: string) {
  await eventually(async () => assert.equal(await text(page, selector), expected));
}

describe('flash progress in panel 04', () => {
  test('time left for the whole flash beside the step; Cancel drops it and the speed', async () => {
    const opened = await suite.open({
      fakeClock: true,
      storage: { 'varnok.lastImagePath': CUSTOM_PATH },
      responses: { start_flash: { hold: true } },
    });
    const { page, host } = opened;
    try {
      await page.click($.startButton);
      await host.waitForCalls('start_flash');
      await host.emit('flash-progress', progress('flash', 10 * MB, 'Writing image to SD card'));
      await page.clock.runFor(2000);
      await host.emit('flash-progress', progress('flash', 30 * MB, 'Writing image to SD card'));
      // 10 MiB/s, 10.5 decimal MB/s: 7 s to write the rest, 2.8 s to verify at three times that
      // speed, 2.7 s for the header's round trip and half a second to finish.
      await expectText(page, '.time-left', '13s left');
      await expectText(page, $.status, 'Writing image to SD card 10.5 MB/s');

      await page.click($.cancelButton);
      await host.waitForCalls('cancel_flash');
      await host.emit('flash-progress', progress('flash', 40 * MB, 'Writing image to SD card'));
      await expectText(page, $.status, 'Writing image to SD card');
      assert.equal(await page.locator('.time-left').count(), 0, 'no time left once Cancel is pressed');

      await host.reject('start_flash', 'Flashing canceled by user.');
      await expectText(page, $.status, 'Flashing canceled.');
      await expectText(page, '.card-note', ERASED);

      // The next Start begins without the note.
      await page.click($.startButton);
      await host.waitForCalls('start_flash', 2);
      assert.equal(await page.locator('.card-note').count(), 0);
    } finally {
      await opened.close();
    }
  });

  const endings = [
    { name: 'a failure before the card was written', events: ['prepare'], note: '' },
    { name: 'a failure during the verify pass', events: ['prepare', 'flash', 'flush', 'verify'], note: ERASED },
    { name: 'a failure after the image was complete', events: ['flash', 'verify', 'mount', 'config'], note: '' },
  ];
  for (const ending of endings) {
    test(`the card note after ${ending.name}`, async () => {
      const opened = await suite.open({
        storage: { 'varnok.lastImagePath': CUSTOM_PATH },
        responses: { start_flash: { hold: true } },
      });
      const { page, host } = opened;
      try {
        await page.click($.startButton);
        await host.waitForCalls('start_flash');
        for (const phase of ending.events) await host.emit('flash-progress', progress(phase, 50 * MB));
        await host.reject('start_flash', 'I/O error: Input/output error (os error 5)');
        await page.waitForSelector($.dialog);
        assert.equal(await text(page, '.card-note'), ending.note);
        // A real clock here: axe-core waits on timers of its own.
        await page.click('.result-dialog .close-action');
        assert.deepEqual(await seriousFindings(page), []);
      } finally {
        await opened.close();
      }
    });
  }
});
