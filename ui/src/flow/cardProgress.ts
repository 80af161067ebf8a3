// The rows of a run of several cards: each card's pass, percent, speed and time left from its own
// events, and one line for the whole run.
import type { FlashCardOutcome, FlashProgressEvent } from '../records';
import type { CardRow } from '../state';
import { ProgressTracker, flashStepOf } from './progress';

export function startingRow(device: string, label: string): CardRow {
  const row = { device, label, percent: 0, step: null, statusText: 'Waiting...', speedText: '', etaText: '' };
  return { ...row, outcome: null, error: '', erased: false };
}

/** The row of a card that has ended; `erased` is kept from the card's own end where the outcome has none. */
export function endedRow(row: CardRow, card: Pick<FlashCardOutcome, 'ok' | 'error'> & { erased?: boolean }): CardRow {
  const still = { ...row, speedText: '', etaText: '' };
  if (card.ok) return { ...still, outcome: 'done', percent: 100 };
  return { ...still, outcome: 'failed', error: card.error || 'Flashing failed.', erased: card.erased ?? row.erased };
}

/** The rows once `card` has ended, the others left as they are. */
export function withCardEnded(
  rows: readonly CardRow[],
  card: Pick<FlashCardOutcome, 'device' | 'ok' | 'error'> & { erased?: boolean },
): readonly CardRow[] {
  return rows.map((row) => (row.device === card.device ? endedRow(row, card) : row));
}

/** How far a card is through all its passes, 0 to 100; an ended card is through. */
function rowProgress(row: CardRow): number {
  if (row.outcome !== null) return 100;
  if (row.step === null) return 0;
  return ((row.step.index - 1) * 100 + row.percent) / row.step.count;
}

export function runPercent(rows: readonly CardRow[]): number {
  if (rows.length === 0) return 0;
  return Math.round(rows.reduce((sum, row) => sum + rowProgress(row), 0) / rows.length);
}

/** Cards done and failed, and the time the slowest running card still needs for its pass. */
export function runSummary(rows: readonly CardRow[]): string {
  const done = rows.filter((r) => r.outcome === 'done').length;
  const failed = rows.filter((r) => r.outcome === 'failed').length;
  const counts = `${done} of ${rows.length} cards done, ${failed} failed`;
  const running = rows.filter((r) => r.outcome === null);
  if (running.length === 0) return counts;
  const slowest = running.reduce((a, b) => (rowProgress(b) < rowProgress(a) ? b : a));
  return slowest.etaText === '' ? counts : `${counts} \u2013 ${slowest.etaText}`;
}

/** `now` gives seconds on a monotonic clock, as for one card. */
export class CardProgress {
  private readonly trackers = new Map<string, ProgressTracker>();

  constructor(private readonly now: () => number) {}

  reset(): void {
    this.trackers.clear();
  }

  /** The rows after this event: a card's own event moves its row, the image's own events every row. */
  onFlashProgress(rows: readonly CardRow[], event: FlashProgressEvent): readonly CardRow[] {
    if (event.device === undefined) {
      const step = flashStepOf(event.phase);
      return rows.map((row) =>
        row.outcome === null ? { ...row, percent: event.percent, statusText: event.message, step: step ?? row.step } : row,
      );
    }
    const index = rows.findIndex((row) => row.device === event.device);
    if (index < 0 || rows[index].outcome !== null) return rows;
    const display = this.tracker(event.device).onFlashProgress(event);
    const row: CardRow = {
      ...rows[index],
      percent: display.percent,
      statusText: display.statusText,
      speedText: display.speedText,
      etaText: display.etaText,
      step: display.flashStep,
      outcome: event.phase === 'done' ? 'done' : null,
    };
    return rows.map((r, i) => (i === index ? row : r));
  }

  private tracker(device: string): ProgressTracker {
    let tracker = this.trackers.get(device);
    if (!tracker) {
      tracker = new ProgressTracker(this.now);
      this.trackers.set(device, tracker);
    }
    return tracker;
  }
}
