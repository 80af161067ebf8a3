import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ProgressTracker, flashStepText } from '../../src/flow/progress';

const MB = 1048576;

function tracker() {
  let now = 100;
  const t = new ProgressTracker(() => now);
  return { t, at: (seconds: number) => (now = 100 + seconds) };
}

const flash = (phase: string, bytesWritten: number, totalBytes = 100 * MB) => ({
  phase,
  message: `${phase} message`,
  bytesWritten,
  totalBytes,
  percent: 7,
});

describe('flash progress', () => {
  test('status: "Preparing SD card..." only for the flash phase before any byte is written', () => {
    const { t } = tracker();
    assert.equal(t.onFlashProgress(flash('flash', 0)).statusText, 'Preparing SD card...');
    assert.equal(t.onFlashProgress(flash('verify', 0)).statusText, 'verify message');
    assert.equal(t.onFlashProgress(flash('prepare', 0)).statusText, 'prepare message');
    assert.equal(t.onFlashProgress(flash('flash', 1)).statusText, 'flash message');
  });

  test('speed over the bytes moved since the first timed event; time left for the whole flash', () => {
    const { t, at } = tracker();
    at(0);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 10 * MB))), ['', '']);
    at(0.4);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 12 * MB))), ['', '']);
    at(2);
    // (30-10) MB over 2 s = 10 MB/s: 70 MB still to write, then 100 MB to verify at that speed.
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 30 * MB))), ['10.0 MB/s', '17s left']);
  });

  test('a card writing at a constant speed shows that speed all pass long', () => {
    // 40 MB/s with events every 2 % of 1 GiB: the first event already carries 20 MB.
    const { t, at } = tracker();
    const total = 1024 * MB;
    const speeds = new Set<string>();
    for (let step = 1; step <= 50; step++) {
      const bytes = (total * step) / 50;
      at(bytes / (40 * MB));
      const { speedText } = t.onFlashProgress(flash('flash', bytes, total));
      if (speedText !== '') speeds.add(speedText);
    }
    assert.deepEqual([...speeds], ['40.0 MB/s']);
  });

  test('the verify pass starts its speed afresh; its own speed then counts for the time left', () => {
    const { t, at } = tracker();
    at(0);
    t.onFlashProgress(flash('flash', 10 * MB));
    at(5);
    // 10 MB/s: 40 MB to write, 100 MB to verify.
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 60 * MB))), ['10.0 MB/s', '14s left']);
    at(9);
    // The flush ends the write: the whole verify pass is left, at the write's speed until measured.
    assert.deepEqual(pick(t.onFlashProgress(flash('flush', 100 * MB))), ['', '10s left']);
    at(10);
    assert.deepEqual(pick(t.onFlashProgress(flash('verify', 5 * MB))), ['', '10s left']);
    at(11);
    assert.deepEqual(pick(t.onFlashProgress(flash('verify', 25 * MB))), ['20.0 MB/s', '4s left']);
  });

  test('the image check and the finishing step show no time left; finished passes no speed', () => {
    const { t, at } = tracker();
    at(0);
    assert.deepEqual(pick(t.onFlashProgress(flash('prepare', 50 * MB))), ['', '']);
    t.onFlashProgress(flash('flash', 10 * MB));
    at(3);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 100 * MB))), ['30.0 MB/s', '3s left']);
    assert.deepEqual(pick(t.onFlashProgress(flash('mount', 1, 2))), ['', '']);
    // The pass's own ETA has given way to the whole flash's time left.
    assert.equal(t.onFlashProgress(flash('flash', 50 * MB)).etaText, '');
  });

  test('resetFlash forgets the bookkeeping of a finished job', () => {
    const { t, at } = tracker();
    at(0);
    t.onFlashProgress(flash('flash', 10 * MB));
    t.resetFlash();
    at(10);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 20 * MB))), ['', '']);
  });
});

describe('flash steps', () => {
  const phases = ['prepare', 'flash', 'flush', 'verify', 'flush', 'verify', 'verify', 'mount', 'config', 'finalize', 'done'];

  test('every phase has its step: the header, its check, wifi.txt and the release finish the card', () => {
    const { t } = tracker();
    const steps = phases.map((phase) => {
      const step = t.onFlashProgress(flash(phase, 1)).flashStep;
      return step && flashStepText(step);
    });
    assert.deepEqual(steps, [
      'Checking image · step 1 of 4',
      'Writing · step 2 of 4',
      'Writing · step 2 of 4',
      'Verifying · step 3 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
    ]);
  });

  test('within a step the bar never moves backwards; a new step starts from its own percent', () => {
    const { t } = tracker();
    const events: Array<[string, number]> = [
      ['prepare', 100], ['prepare', 0], ['flash', 0], ['flash', 40], ['flush', 100], ['verify', 0],
      ['verify', 100], ['flush', 100], ['verify', 92], ['verify', 100], ['mount', 100],
    ];
    const bar = events.map(([phase, percent]) => t.onFlashProgress({ ...flash(phase, 1), percent }).percent);
    assert.deepEqual(bar, [100, 100, 0, 40, 100, 0, 100, 100, 100, 100, 100]);
  });

  test('events of the same step keep the same object, so the step is told once', () => {
    const { t } = tracker();
    const first = t.onFlashProgress(flash('flash', 1)).flashStep;
    assert.equal(t.onFlashProgress(flash('flash', 5)).flashStep, first);
    assert.equal(t.onFlashProgress(flash('flush', 5)).flashStep, first);
    t.resetFlash();
    assert.equal(t.onFlashProgress(flash('mystery', 5)).flashStep, null, 'a new job starts without a step');
  });

  test('the card counts as erased from the write until its image is complete', () => {
    const cases: Array<[string[], boolean]> = [
      [['prepare'], false],
      [['prepare', 'flash'], true],
      [['prepare', 'flash', 'flush', 'verify', 'flush'], true],
      [['prepare', 'flash', 'flush', 'verify', 'mount'], false],
    ];
    for (const [seen, erased] of cases) {
      const { t } = tracker();
      for (const phase of seen) t.onFlashProgress(flash(phase, 1));
      assert.equal(t.cardErased(), erased, seen.join(' '));
    }
    const { t } = tracker();
    t.onFlashProgress(flash('flash', 1));
    t.onFlashProgress(flash('verify', 1));
    t.onFlashProgress(flash('flush', 100 * MB));
    t.onFlashProgress(flash('verify', 100 * MB));
    assert.equal(t.cardErased(), false, 'the header checked: the image is complete');
  });
});

describe('download progress', () => {
  const download = (bytesReceived: number, totalBytes = 100 * MB) => ({
    message: 'Downloading 1.4.0',
    bytesReceived,
    totalBytes,
    percent: 3,
  });

  test('rate and ETA from the first event with bytes, after half a second', () => {
    const { t, at } = tracker();
    at(0);
    const first = t.onDownloadProgress(download(10 * MB));
    assert.deepEqual(
      [first.statusText, first.percent, first.speedText, first.etaText],
      ['Downloading 1.4.0', 3, '', ''],
    );
    at(0.3);
    assert.deepEqual(pick(t.onDownloadProgress(download(11 * MB))), ['', '']);
    at(1);
    assert.deepEqual(pick(t.onDownloadProgress(download(20 * MB))), ['10.0 MB/s', 'ETA: 8s']);
  });

  test('an unknown total or no bytes restarts the timing; no progress gives no rate', () => {
    const { t, at } = tracker();
    at(0);
    t.onDownloadProgress(download(10 * MB));
    at(1);
    assert.deepEqual(pick(t.onDownloadProgress(download(10 * MB))), ['', '']);
    assert.deepEqual(pick(t.onDownloadProgress(download(20 * MB, 0))), ['', '']);
    at(2);
    assert.deepEqual(pick(t.onDownloadProgress(download(30 * MB))), ['', '']);
  });
});

function pick(display: { speedText: string; etaText: string; timeLeftText?: string }): [string, string] {
  return [display.speedText, display.timeLeftText ?? display.etaText];
}
