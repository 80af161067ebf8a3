// The rows of a run of several cards: each card's pass, percent, speed and time left from its own
// events, and one line for the whole run.
import type { FlashCardOutcome, FlashProgressEvent } from '../records';
import type { CardRow } from '../state';
import { ProgressTracker } from './progress';

export function startingRow(device: string, label: string): CardRow {
  const row = { device, label, percent: 0, step: null, statusText: 'Waiting...', speedText: '', etaText: '' };
  return { ...row, secondsLeft: null, outcome: null, error: '', erased: false };
}

/** The row of a card that has ended; `erased` is kept from the card's own end where the outcome has none. */
export function endedRow(row: CardRow, card: Pick<FlashCardOutcome, 'ok' | 'error'> & { erased?: boolean }): CardRow {
  const still = { ...row, speedText: '', etaText: '', secondsLeft: null };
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

/** How far a card is through its whole flash, 0 to 100: a failed card counts where it stopped. */
function rowProgress(row: CardRow): number {
  return row.outcome === 'done' ? 100 : row.percent;
}

export function runPercent(rows: readonly CardRow[]): number {
  if (rows.length === 0) return 0;
  return rows.reduce((sum, row) => sum + rowProgress(row), 0) / rows.length;
}

/** Whether a card of the run has failed: the run's bar says so. */
export function runHasFailure(rows: readonly CardRow[]): boolean {
  return rows.some((row) => row.outcome === 'failed');
}

/** "1 SD card", "3 SD cards". */
function cardCount(count: number): string {
  return count === 1 ? '1 SD card' : `${count} SD cards`;
}

/** The time the slowest running card still needs for its whole flash; null while unknown. */
export function runSecondsLeft(rows: readonly CardRow[]): number | null {
  const running = rows.filter((r) => r.outcome === null);
  if (running.length === 0 || running.some((r) => r.secondsLeft === null)) return null;
  return Math.max(...running.map((r) => r.secondsLeft as number));
}

const RUN_STEP_TEXTS: Record<string, string> = {
  'Checking image': 'Checking the image for',
  Writing: 'Writing',
  Verifying: 'Verifying',
  Finishing: 'Finishing',
};

/** What the run does now, by the card furthest behind; empty before any card has a step. */
export function runStatus(rows: readonly CardRow[]): string {
  const running = rows.filter((r) => r.outcome === null);
  const behind = running.reduce<CardRow | null>((a, b) => (a === null || rowProgress(b) < rowProgress(a) ? b : a), null);
  if (behind === null || behind.step === null) return '';
  return `${RUN_STEP_TEXTS[behind.step.label] ?? behind.step.label} ${cardCount(running.length)}...`;
}

/** Cards done and failed; the run's time left stands beside its bar. */
export function runSummary(rows: readonly CardRow[]): string {
  const done = rows.filter((r) => r.outcome === 'done').length;
  const failed = rows.filter((r) => r.outcome === 'failed').length;
  return `${done} of ${rows.length} ${rows.length === 1 ? 'card' : 'cards'} done, ${failed} failed`;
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
    return rows.map((row) =>
      row.outcome === null && (event.device === undefined || event.device === row.device) ? this.moved(row, event) : row,
    );
  }

  private moved(row: CardRow, event: FlashProgressEvent): CardRow {
    const display = this.tracker(row.device).onFlashProgress(event);
    return {
      ...row,
      percent: display.percent,
      statusText: display.statusText,
      speedText: display.speedText,
      etaText: display.etaText,
      secondsLeft: display.secondsLeft,
      step: display.flashStep,
      outcome: event.phase === 'done' && event.device !== undefined ? 'done' : null,
    };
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
