import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { announcementFor } from '../../src/flow/announcements';
import { initialState, type PageState } from '../../src/state';

const IDLE = initialState(
  {
    imagePath: 'a.img',
    imageSource: '__CUSTOM_IMAGE__',
    downloadedVersions: [],
    selectedTarget: 'd',
    wifiSelection: '__HOTSPOT__',
    customSsid: '',
    bssid: '',
  },
  false,
);
const WRITING = { label: 'Writing', index: 2, count: 4 };
const DIALOG = { title: 'Download failed', message: 'Reason: TIMEOUT', tone: 'warning' as const };

/** Replays changes from the idle page; yields what each one announced (null: nothing). */
function replay(changes: Array<Partial<PageState>>): Array<string | null> {
  let current: PageState = IDLE;
  return changes.map((change) => {
    const next = { ...current, ...change };
    const said = announcementFor(current, next);
    current = next;
    return said;
  });
}

describe('announcements', () => {
  const downloading = { downloading: true, statusText: 'Downloading 1.4.0...' };
  const cases: Array<[string, Array<Partial<PageState>>, Array<string | null>]> = [
    [
      'a download: its start once, not its percents; then a canceled end',
      [
        downloading,
        { statusText: 'Downloading 1.4.0 (10%)', percent: 10 },
        { statusText: 'Downloading 1.4.0 (12%)', percent: 12 },
        { statusText: 'Cancel requested...' },
        { statusText: 'Download canceled.', percent: 0 },
        { downloading: false },
      ],
      ['Downloading 1.4.0...', null, null, 'Cancel requested...', null, 'Download canceled.'],
    ],
    [
      'a failed download: the dialog speaks, so the end is not announced again',
      [downloading, { resultDialog: DIALOG }, { downloading: false }],
      ['Downloading 1.4.0...', null, null],
    ],
    [
      'credentials asked and refused',
      [
        downloading,
        { credentials: { ...IDLE.credentials, open: true, versionName: '1.5' } },
        { credentials: IDLE.credentials, statusText: 'Download canceled.' },
        { downloading: false },
      ],
      ['Downloading 1.4.0...', null, null, 'Download canceled.'],
    ],
    [
      'a flash: its start, each pass once, a cancel request',
      [
        { flashing: true, statusText: 'Starting flash...' },
        { flashStep: WRITING, statusText: 'Writing image to SD card', percent: 4 },
        { percent: 6 },
        { cancelRequested: true, statusText: 'Cancel requested...' },
        { statusText: 'Writing image to SD card', percent: 8 },
      ],
      ['Starting flash...', 'Writing · step 2 of 4', null, 'Cancel requested...', null],
    ],
    [
      'errors of the checks before Start, once each',
      [{ errorText: 'Select an SD target before starting.' }, { percent: 0 }, { errorText: '' }],
      ['Select an SD target before starting.', null, null],
    ],
  ];
  for (const [name, changes, expected] of cases) {
    test(name, () => assert.deepEqual(replay(changes), expected));
  }
});
