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

  test('speed and ETA over the bytes moved since the first timed event', () => {
    const { t, at } = tracker();
    at(0);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 10 * MB))), ['', '']);
    at(0.4);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 12 * MB))), ['', '']);
    at(2);
    // (30-10) MB over 2 s = 10 MB/s, 70 MB left.
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 30 * MB))), ['10.0 MB/s', 'ETA: 7s']);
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

  test('the verify phase starts its speed and ETA afresh', () => {
    const { t, at } = tracker();
    at(0);
    t.onFlashProgress(flash('flash', 10 * MB));
    at(5);
    assert.notEqual(t.onFlashProgress(flash('flash', 60 * MB)).speedText, '');
    at(6);
    assert.deepEqual(pick(t.onFlashProgress(flash('verify', 5 * MB))), ['', '']);
    at(7);
    assert.deepEqual(pick(t.onFlashProgress(flash('verify', 25 * MB))), ['20.0 MB/s', 'ETA: 4s']);
  });

  test('other phases and finished phases clear the texts', () => {
    const { t, at } = tracker();
    at(0);
    t.onFlashProgress(flash('flash', 10 * MB));
    at(3);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 100 * MB))), ['30.0 MB/s', '']);
    assert.deepEqual(pick(t.onFlashProgress(flash('wifi', 1, 2))), ['', '']);
    at(4);
    // Back in a timed phase after another one, timing restarts.
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 50 * MB))), ['', '']);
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

describe('flash passes', () => {
  test('each phase names its pass of four; a flush stays in the pass around it', () => {
    const { t } = tracker();
    const passes = ['prepare', 'flash', 'flush', 'verify', 'flush', 'mount', 'config', 'finalize', 'done'].map(
      (phase) => {
        const step = t.onFlashProgress(flash(phase, 1)).flashStep;
        return step && flashStepText(step);
      },
    );
    assert.deepEqual(passes, [
      'Checking image · step 1 of 4',
      'Writing · step 2 of 4',
      'Writing · step 2 of 4',
      'Verifying · step 3 of 4',
      'Verifying · step 3 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
      'Finishing · step 4 of 4',
    ]);
  });

  test('events of the same pass keep the same step, so the pass is told once', () => {
    const { t } = tracker();
    const first = t.onFlashProgress(flash('flash', 1)).flashStep;
    assert.equal(t.onFlashProgress(flash('flash', 5)).flashStep, first);
    assert.equal(t.onFlashProgress(flash('flush', 5)).flashStep, first);
    t.resetFlash();
    assert.equal(t.onFlashProgress(flash('flush', 5)).flashStep, null, 'a new job starts without a pass');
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

function pick(display: { speedText: string; etaText: string }): [string, string] {
  return [display.speedText, display.etaText];
}
