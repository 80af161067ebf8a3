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
        // Advice first; the disks are folded under Details.
        assert.match(await text(page, '.diagnosis-dialog .dialog-advice'), /insert it again.*another card reader.*USB hub.*lock switch/);
        assert.equal(await page.isVisible('.diagnosis-text'), false);
        assert.deepEqual(await seriousFindings(page), []);
        await page.click('.diagnosis-dialog summary');
        assert.equal(await page.isVisible('.diagnosis-text'), true);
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

  test('loop devices and RAM disks are one line, and no environment variable is shown; Copy takes the whole report', async () => {
    const report = [
      'disks:',
      '  sda',
      '    not offered: a SATA fixed internal disk; offered with --all-disks',
      '  loop0',
      '    not offered: a loop device; listed only when VARNOK_LIST_LOOP_DEVICES is set',
      '  loop1',
      '    not offered: a loop device; listed only when VARNOK_LIST_LOOP_DEVICES is set',
      '  ram0',
      '    not offered: a RAM disk, not a card',
      '  zram0',
      '    not offered: the running system swaps to it',
      '',
    ].join('\n');
    const opened = await suite.open({ responses: { diagnose_flash_targets: { value: report } } });
    const { page } = opened;
    try {
      await page.evaluate(() => {
        (window as any).__copied = null;
        Object.defineProperty(navigator, 'clipboard', {
          value: { writeText: async (t: string) => ((window as any).__copied = t) },
        });
      });
      await page.click('.explain-targets');
      await page.click('.diagnosis-dialog summary');
      await eventually(async () =>
        assert.equal(
          await text(page, '.diagnosis-text'),
          [
            'disks:',
            '  sda',
            '    not offered: a SATA fixed internal disk; offered with --all-disks',
            '  loop0, loop1, ram0',
            '    not offered: loop devices and RAM disks, never cards',
            '  zram0',
            '    not offered: the running system swaps to it',
            '',
          ].join('\n'),
        ),
      );
      await page.click('.diagnosis-dialog .copy-action');
      await eventually(async () => assert.equal(await page.evaluate(() => (window as any).__copied), report));
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.diagnosis-dialog').count(), 0, 'Esc closes the dialog');
    } finally {
      await opened.close();
    }
  });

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
