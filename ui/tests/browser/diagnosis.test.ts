// "Why is my card not listed?": the target panel's way to the disks the listing leaves out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { seriousFindings } from './a11y';
import { SD_CARD, browserSuite, eventually, text } from './harness';

const suite = browserSuite({ before, after });
const DIAGNOSIS = 'disks:\n  sda\n    not offered: a SATA fixed internal disk; offered with --all-disks\n';

describe('why is my card not listed', () => {
  const listings = [
    { name: 'no card listed: the question stands out', targets: [], prominent: true },
    { name: 'a card listed: the question is still there on request', targets: [SD_CARD], prominent: false },
  ];
  for (const listing of listings) {
    test(listing.name, async () => {
      const opened = await suite.open({
        responses: {
          list_flash_targets: { value: listing.targets },
          diagnose_flash_targets: { value: DIAGNOSIS },
        },
      });
      const { page, host } = opened;
      try {
        const question = page.locator('.explain-targets');
        await question.waitFor();
        assert.equal(await question.evaluate((e) => e.classList.contains('prominent')), listing.prominent);
        await question.click();
        await host.waitForCalls('diagnose_flash_targets');
        await eventually(async () => assert.equal(await text(page, '.diagnosis-text'), DIAGNOSIS));
        assert.deepEqual(await seriousFindings(page), []);
        await page.click('.diagnosis-dialog .copy-action');
        await eventually(async () => assert.equal(await text(page, '.diagnosis-dialog .copy-action'), 'Copied'));
        await page.click('.diagnosis-dialog .close-action');
        assert.equal(await page.locator('.diagnosis-dialog').count(), 0);
      } finally {
        await opened.close();
      }
    });
  }

  test('a diagnosis that fails shows why instead', async () => {
    const opened = await suite.open({
      responses: { diagnose_flash_targets: { error: 'Could not parse system output: no sysfs' } },
    });
    const { page } = opened;
    try {
      await page.click('.explain-targets');
      await eventually(async () =>
        assert.equal(await text(page, '.diagnosis-text'), 'Could not parse system output: no sysfs'),
      );
    } finally {
      await opened.close();
    }
  });
});
