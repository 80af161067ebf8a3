import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ProgressTracker, flashStepText } from '../../src/flow/progress';
import type { CardRow } from '../../src/state';
import { CardProgress, runPercent, runSecondsLeft, runStatus, startingRow, withCardEnded } from '../../src/flow/cardProgress';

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

  test('a card writing at a constant speed shows that speed in decimal MB/s all pass long', () => {
    // 18.3 MB/s with events every 2 % of 1 GiB: the first event already carries 20 MiB.
    const { t, at } = tracker();
    const total = 1024 * MB;
    const speeds = new Set<string>();
    for (let step = 1; step <= 50; step++) {
      const bytes = (total * step) / 50;
      at(bytes / 18.3e6);
      const { speedText } = t.onFlashProgress(flash('flash', bytes, total));
      if (speedText !== '') speeds.add(speedText);
    }
    assert.deepEqual([...speeds], ['18.3 MB/s']);
  });

  test('the verify pass starts its speed afresh; the image check and the finishing show no speed', () => {
    const { t, at } = tracker();
    at(0);
    assert.equal(t.onFlashProgress(flash('prepare', 50 * MB)).speedText, '');
    t.onFlashProgress(flash('flash', 10 * MB));
    at(2);
    assert.equal(t.onFlashProgress(flash('flash', 50 * MB)).speedText, '21.0 MB/s');
    assert.equal(t.onFlashProgress(flash('flush', 100 * MB)).speedText, '');
    at(3);
    assert.equal(t.onFlashProgress(flash('verify', 5 * MB)).speedText, '');
    at(4);
    assert.equal(t.onFlashProgress(flash('verify', 65 * MB)).speedText, '62.9 MB/s');
    assert.equal(t.onFlashProgress(flash('mount', 1, 2)).speedText, '');
  });

  test('the image check shows no time left; resetFlash forgets the bookkeeping of a finished job', () => {
    const { t, at } = tracker();
    at(0);
    assert.equal(t.onFlashProgress(flash('prepare', 50 * MB)).timeLeftText, '');
    t.onFlashProgress(flash('flash', 10 * MB));
    at(2);
    assert.notEqual(t.onFlashProgress(flash('flash', 50 * MB)).timeLeftText, '');
    t.resetFlash();
    at(10);
    assert.deepEqual(pick(t.onFlashProgress(flash('flash', 60 * MB))), ['', '']);
  });
});

// A whole flash as the core reports it, on a fake clock: the image check, the write at `write`
// bytes a second, the verify pass at `read`, the header's write, flush and check, the tail read
// again, and `finishing` seconds for wifi.txt and the card's release. Events every 2 % of a pass.
function flashTimeline(size: number, write: number, read: number, finishing: number) {
  const header = 16 * MB;
  const events: Array<{ at: number; event: ReturnType<typeof flash> }> = [];
  let clock = 0;
  const send = (phase: string, bytes: number, seconds = 0) => {
    clock += seconds;
    events.push({ at: clock, event: { ...flash(phase, bytes, size), percent: Math.round((bytes / size) * 100) } });
  };
  for (let done = 0; done <= size; done += size / 10) send('prepare', done, 0.05);
  send('prepare', 0);
  for (let done = header; done <= size; done += size / 50) send('flash', done, (done === header ? header : size / 50) / write);
  send('flush', size, 0.1);
  for (let done = 0; done <= size - header; done += (size - header) / 50)
    send('verify', done, done === 0 ? 0 : (size - header) / 50 / read);
  send('flush', size, 0.01);
  send('verify', size - header, header / write);
  send('verify', size, (2 * header) / read);
  send('mount', size, 0.01);
  send('config', size, finishing * 0.7);
  send('finalize', size, finishing * 0.2);
  send('done', size, finishing * 0.1);
  return { events, end: clock, writeStarts: events.find((e) => e.event.phase === 'flash')!.at };
}

describe('the whole flash: bar and time left against a scripted timeline', () => {
  test('the bar is the whole flash\'s share and never goes back, from the first check to the end', () => {
    const { t, at } = tracker();
    const { events } = flashTimeline(200 * MB, 20e6, 60e6, 1);
    let last = 0;
    const phasesSeen: string[] = [];
    for (const { at: when, event } of events) {
      at(when);
      const { percent } = t.onFlashProgress(event);
      assert.ok(percent >= last, `${event.phase} ${event.bytesWritten}: ${percent} after ${last}`);
      last = percent;
      if (!phasesSeen.includes(event.phase)) phasesSeen.push(event.phase);
    }
    assert.equal(last, 100);
    assert.deepEqual(phasesSeen, ['prepare', 'flash', 'flush', 'verify', 'mount', 'config', 'finalize', 'done']);
    // The passes within the bar: the image check ends at 10 %, the write at 55 %.
    const share = (phases: Array<[string, number]>) => {
      const { t: fresh } = tracker();
      return phases.map(([phase, percent]) => Math.round(fresh.onFlashProgress({ ...flash(phase, 1), percent }).percent));
    };
    assert.deepEqual(
      share([['prepare', 100], ['prepare', 0], ['flash', 0], ['flash', 100], ['flush', 100], ['verify', 0], ['verify', 92], ['flush', 100], ['verify', 92], ['verify', 100], ['mount', 100], ['done', 100]]),
      [10, 10, 10, 55, 55, 55, 94, 97, 97, 97, 98, 100],
    );
  });

  // SD cards read two to four times as fast as they write; the prior is three times. Near the end
  // of the write, where the verify pass is most of what is left, a card reading 2.4 to 3.75 times
  // as fast stays within 25 % of the prior's figure; others come within it once the verify pass
  // has measured its own speed.
  const cards: Array<[string, number, number, number]> = [
    ['200 MiB at 20 MB/s write, 60 MB/s read', 200 * MB, 20e6, 60e6],
    ['200 MiB at 20 MB/s write, 50 MB/s read', 200 * MB, 20e6, 50e6],
    ['200 MiB at 20 MB/s write, 72 MB/s read', 200 * MB, 20e6, 72e6],
    ['1 GiB at 10 MB/s write, 30 MB/s read', 1024 * MB, 10e6, 30e6],
    ['64 MiB at 30 MB/s write, 90 MB/s read', 64 * MB, 30e6, 90e6],
  ];
  for (const [name, size, write, read] of cards) {
    test(`time left within 25 % of the truth from 10 % of the write on: ${name}`, () => {
      const { t, at } = tracker();
      const { events, end } = flashTimeline(size, write, read, 1.2);
      const misses: string[] = [];
      let shownFrom: number | null = null;
      for (const { at: when, event } of events) {
        at(when);
        const display = t.onFlashProgress(event);
        // The write's first event comes after its first chunk and carries no speed yet.
        const firstOfWrite = event.phase === 'flash' && !events.some((e) => e.at < when && e.event.phase === 'flash');
        const inWrite = event.phase === 'flash' && event.bytesWritten >= size * 0.1 && !firstOfWrite;
        if (inWrite) shownFrom ??= when;
        if (shownFrom === null || display.secondsLeft === null) {
          if (shownFrom !== null) misses.push(`${event.phase} ${event.bytesWritten}: no time left shown`);
          continue;
        }
        const truth = end - when;
        // The figure is shown in whole seconds: a second's rounding is no miss.
        if (Math.abs(display.secondsLeft - truth) > Math.max(0.25 * truth, 1)) {
          misses.push(`${event.phase} ${event.bytesWritten} at ${when.toFixed(2)} s: ${display.secondsLeft.toFixed(1)} s shown, ${truth.toFixed(1)} s left`);
        }
      }
      assert.notEqual(shownFrom, null);
      assert.deepEqual(misses, []);
    });
  }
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
    assert.deepEqual(pick(t.onDownloadProgress(download(20 * MB))), ['10.5 MB/s', 'ETA: 8s']);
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

describe('a run of several cards', () => {
  test('the run says what its slowest card does and how long that card still needs', () => {
    let now = 0;
    const cards = new CardProgress(() => now);
    let rows: readonly CardRow[] = [startingRow('sdb', 'B'), startingRow('sdc', 'C')];
    assert.equal(runStatus(rows), '');
    rows = cards.onFlashProgress(rows, { ...flash('prepare', 0), percent: 0 });
    assert.equal(runStatus(rows), 'Checking the image for 2 SD cards...');
    // sdb writes at 20 MB/s, sdc at 10 MB/s.
    for (const [seconds, fast, slow] of [[1, 20e6, 10e6], [2, 40e6, 20e6]]) {
      now = seconds;
      rows = cards.onFlashProgress(rows, { ...flash('flash', fast), device: 'sdb' });
      rows = cards.onFlashProgress(rows, { ...flash('flash', slow), device: 'sdc' });
    }
    const [b, c] = rows;
    assert.ok(b.secondsLeft !== null && c.secondsLeft !== null && c.secondsLeft > b.secondsLeft);
    assert.equal(runSecondsLeft(rows), c.secondsLeft);
    assert.equal(runStatus(rows), 'Writing 2 SD cards...');
    // A failed card counts where it stopped; the run's time left is the other card's.
    rows = withCardEnded(rows, { device: 'sdc', ok: false, error: 'I/O error' });
    assert.equal(runSecondsLeft(rows), b.secondsLeft);
    assert.equal(runStatus(rows), 'Writing 1 SD card...');
    assert.equal(runPercent(rows), (b.percent + c.percent) / 2);
  });
});
