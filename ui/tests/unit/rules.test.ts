import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { effectiveSsid, missingHint, statusLine } from '../../src/derive';
import { classifyFlashFailure } from '../../src/flow/start';
import { flashingMessage } from '../../src/dialogs/native';
import { downloadFailedDialog } from '../../src/dialogs/resultDialogs';
import { initialState, type PageState } from '../../src/state';
import { reconcileWifiChoice, sameNetworks } from '../../src/selection/wifi';
import { keptSelection, sameTargets } from '../../src/selection/targets';
import type { FlashTarget } from '../../src/records';
import { plainFailure } from '../../src/dialogs/plainWords';
import { cardsResultDialog } from '../../src/dialogs/cardDialogs';

function state(changes: Partial<PageState>): PageState {
  const base = initialState(
    {
      imagePath: '',
      imageSource: '',
      downloadedVersions: [],
      selectedTarget: '',
      wifiSelection: '__HOTSPOT__',
      customSsid: '',
      bssid: '',
    },
    false,
  );
  return { ...base, ...changes };
}

const version = { versionName: '1.0', url: 'u', requiresAuth: false };

describe('missing hint', () => {
  const cases: Array<[string, Partial<PageState>, string]> = [
    ['no version chosen', { versions: [version] }, 'select a Varnok version'],
    ['custom entry without a file', { versions: [version], imageSource: '__CUSTOM_IMAGE__' }, 'select an image file'],
    ['no catalogue and no file', {}, 'select an image file'],
    ['no target', { imagePath: 'a.img' }, 'select an SD target'],
    [
      'blank custom SSID',
      { imagePath: 'a.img', selectedTarget: 'd', wifiSelection: '__CUSTOM__', customSsid: '  ' },
      'enter a custom SSID or use hotspot mode',
    ],
    ['complete, hotspot', { versions: [version], imageSource: '1.0', selectedTarget: 'd' }, ''],
    [
      'complete, custom SSID',
      { imagePath: 'a.img', selectedTarget: 'd', wifiSelection: '__CUSTOM__', customSsid: 'x' },
      '',
    ],
  ];
  for (const [name, changes, expected] of cases) test(name, () => assert.equal(missingHint(state(changes)), expected));
});

describe('status line', () => {
  const cases: Array<[Partial<PageState>, string]> = [
    [{}, 'Waiting to start...'],
    [{ statusText: 'Writing', speedText: '5.00 MB/s', etaText: 'ETA: 3s' }, 'Writing'],
    [
      { flashing: true, statusText: 'Writing', speedText: '5.00 MB/s', etaText: 'ETA: 3s' },
      'Writing 5.00 MB/s \u2013 ETA: 3s',
    ],
    [{ downloading: true, statusText: 'Get', etaText: 'ETA: 3s' }, 'Get ETA: 3s'],
    [{ downloading: true, speedText: '1.00 MB/s' }, 'Waiting to start... 1.00 MB/s'],
  ];
  for (const [changes, expected] of cases) test(expected, () => assert.equal(statusLine(state(changes)), expected));
});

describe('effective SSID', () => {
  test('sentinels and names', () => {
    assert.equal(effectiveSsid({ wifiSelection: '__HOTSPOT__', customSsid: 'x' }), '');
    assert.equal(effectiveSsid({ wifiSelection: '__CUSTOM__', customSsid: '  My Net ' }), 'My Net');
    assert.equal(effectiveSsid({ wifiSelection: ' Home ', customSsid: 'x' }), ' Home ');
  });
});

describe('flash failure classes', () => {
  const reflash = () => undefined;
  const cases: Array<[string, string, string | null]> = [
    ['Flashing canceled by user.', 'Flashing canceled.', null],
    ['Flashing canceled by user. The SD card /dev/sdc is still finishing a write; wait before you pull it out.', 'Flashing canceled. The SD card /dev/sdc is still finishing a write; wait before you pull it out.', null],
    [
      'Invalid input: Image integrity check failed: filename hash `a` does not match calculated hash `b`.',
      'Image validation failed.',
      'Image validation failed',
    ],
    [
      'Invalid input: image filename must match `varnok-<version>-<16 hex hash>.img` (or .img.gz/.img.zip)',
      'Image validation failed.',
      'Image validation failed',
    ],
    ['Verification failed: mismatch at byte 4096', 'Verification failed.', 'Verification failed'],
    ['I/O error: Verification failed: not at the start', 'Flashing failed.', 'Flashing failed'],
    ['Flashing canceled by user. ', 'Flashing failed.', 'Flashing failed'],
    [
      'Failed to run `pkexec (write cards)`: the password dialog was dismissed; nothing was written to the card',
      'Administrator privileges were not granted.',
      'Flashing failed',
    ],
  ];
  for (const [error, status, title] of cases) {
    test(error.slice(0, 50), () => {
      const outcome = classifyFlashFailure(error, reflash);
      assert.equal(outcome.statusText, status);
      assert.equal(outcome.dialog?.title ?? null, title);
      if (outcome.dialog) assert.equal(outcome.dialog.details, error);
    });
  }
  test('only the verification dialog offers a re-flash', () => {
    assert.equal(classifyFlashFailure('Verification failed: x', reflash).dialog?.onPrimaryAction, reflash);
    assert.equal(classifyFlashFailure('boom', reflash).dialog?.onPrimaryAction, undefined);
  });
});

describe('dialog texts', () => {
  test('flashing confirmation, Wi-Fi and hotspot forms', () => {
    assert.equal(
      flashingMessage({ imagePath: 'C:\\a.img', target: 'T', ssid: 'Home' }),
      'Image: C:\\a.img\nTarget: T\nWi-Fi SSID: Home\n\nThis operation will erase all data on the selected SD card. Continue?',
    );
    assert.match(
      flashingMessage({ imagePath: 'a', target: 'T', ssid: '' }),
      /\nWi-Fi mode: Hotspot \(you will connect to "varnok"\)\.\n/,
    );
  });
  test('download failure shows details only when they add to the reason', () => {
    assert.deepEqual(downloadFailedDialog('TIMEOUT'), {
      title: 'Download failed',
      message: 'Reason: TIMEOUT',
      tone: 'warning',
    });
    assert.equal(
      downloadFailedDialog('Network error: HTTP 404 Not Found').details,
      'Network error: HTTP 404 Not Found',
    );
    assert.equal(downloadFailedDialog('Network error: HTTP 404 Not Found').message, 'Reason: HTTP 404');
  });
});

describe('refresh comparison rules', () => {
  const t = (device: string, sizeBytes = 1, identity = `diskseq:1:${sizeBytes}`): FlashTarget => ({
    device,
    displayName: device,
    sizeBytes,
    storageKind: 'sdCard',
    identity,
  });
  test('targets equal only field by field in the same order', () => {
    assert.ok(sameTargets([t('a'), t('b')], [t('a'), t('b')]));
    assert.ok(!sameTargets([t('a'), t('b')], [t('b'), t('a')]));
    assert.ok(!sameTargets([t('a')], [t('a', 2)]));
    // Another card of the same size in the same reader is a new disk.
    assert.ok(!sameTargets([t('a', 1, 'diskseq:1:1')], [t('a', 1, 'diskseq:2:1')]));
    assert.ok(!sameTargets([t('a')], []));
  });
  test('networks: a missing and a null optional field are the same', () => {
    assert.ok(sameNetworks([{ ssid: 'a' }], [{ ssid: 'a', bssid: null, signalDbm: null, bandGhz: null }]));
    assert.ok(!sameNetworks([{ ssid: 'a', signalDbm: -50 }], [{ ssid: 'a', signalDbm: -51 }]));
  });
  test('the selected target survives while listed, else the first one is taken', () => {
    assert.equal(keptSelection([t('a'), t('b')], 'b'), 'b');
    assert.equal(keptSelection([t('a'), t('b')], 'gone'), 'a');
    assert.equal(keptSelection([], 'b'), '');
  });
});

describe('Wi-Fi choice after a scan', () => {
  const home = { ssid: 'Home', bssid: 'aa:01' };
  const choice = (wifiSelection: string, customSsid = '', firstScanHandled = false) => ({
    wifiSelection,
    customSsid,
    bssid: 'old',
    firstScanHandled,
  });
  const cases: Array<[string, ReturnType<typeof choice>, Partial<ReturnType<typeof choice>>]> = [
    [
      'first scan picks a visible remembered custom SSID',
      choice('__HOTSPOT__', ' Home '),
      { wifiSelection: 'Home', bssid: 'old' },
    ],
    ['later scans do not', choice('__HOTSPOT__', 'Home', true), { wifiSelection: '__HOTSPOT__' }],
    [
      'first scan: custom SSID not visible stays custom',
      choice('__CUSTOM__', 'Away'),
      { wifiSelection: '__CUSTOM__', customSsid: 'Away' },
    ],
    ['a listed network takes its BSSID', choice('Home', '', true), { wifiSelection: 'Home', bssid: 'aa:01' }],
    [
      'a vanished network becomes the custom SSID',
      choice('Gone', 'x', true),
      { wifiSelection: '__CUSTOM__', customSsid: 'Gone', bssid: '' },
    ],
  ];
  for (const [name, before, expected] of cases) {
    test(name, () => {
      const after = reconcileWifiChoice(before, [home, { ssid: 'Home', bssid: 'aa:02' }]);
      assert.equal(after.firstScanHandled, true);
      for (const [key, value] of Object.entries(expected)) assert.equal(after[key as keyof typeof after], value, key);
    });
  }
});

describe('failures in plain words', () => {
  const cases: Array<[string, string | null, boolean]> = [
    [
      'I/O error: cannot write at byte 104857600 of /dev/loop4: Input/output error (os error 5)',
      'The SD card stopped accepting data at 104.9 MB: it is probably faulty. Try another card.',
      true,
    ],
    [
      'I/O error: cannot read the SD card sdc at byte 2000000: Input/output error (os error 5)',
      'The SD card could not be read back at 2 MB: it is probably faulty. Try another card.',
      true,
    ],
    [
      'Invalid input: The SD card sdb is counterfeit: it reports 64 GB but keeps only about 8 GB. Use a genuine card.',
      'The SD card holds far less than it claims: it is a fake. Try another card.',
      true,
    ],
    [
      'Verification failed: mismatch at byte 4096',
      'The SD card did not give back what was written to it. Flash it again; if that fails too, try another card.',
      false,
    ],
    ['Failed to run `diskpart`: exit 5', null, false],
  ];
  for (const [error, lead, cardAtFault] of cases) {
    test(error, () => {
      const plain = plainFailure(error);
      assert.equal(plain?.lead ?? null, lead);
      assert.equal(plain?.cardAtFault ?? false, cardAtFault);
    });
  }

  test('a run of one card is worded for one; a faulty card is not offered again', () => {
    const card = { device: 'loop4', label: 'Loop 4', ok: false, wifiConfigPath: null };
    const faulty = cardsResultDialog([{ ...card, error: cases[0][0] }], true, () => undefined);
    assert.equal(faulty.lead, cases[0][1]);
    assert.equal(faulty.message, 'The SD card failed. Try another card for it.');
    assert.equal(faulty.primaryActionLabel, undefined);
    const second = { ...card, device: 'loop5', label: 'Loop 5', ok: true, error: null };
    const mismatch = cardsResultDialog([{ ...card, error: cases[3][0] }, second], true, () => undefined);
    assert.equal(mismatch.message, '1 of 2 SD cards failed; 1 is ready. Would you like to re-flash the failed card now?');
    assert.equal(mismatch.primaryActionLabel, 'Re-flash');
    const none = cardsResultDialog([{ ...card, error: cases[3][0] }, { ...second, ok: false, error: cases[3][0] }], true, () => undefined);
    assert.match(none.message, /^2 of 2 SD cards failed; none is ready\./);
  });
});
