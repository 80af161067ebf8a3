// Keeps the target list fresh: one listing at a time, replaced only when its content changed.
import { commands } from '../commands';
import { sortTargets } from '../format';
import { failureText } from '../host';
import type { FlashTarget } from '../records';
import type { PageState } from '../state';
import type { Store } from '../store';
import { keptExtras } from './cardChoice';

export const TARGET_REFRESH_MS = 2000;

export function sameTargets(a: readonly FlashTarget[], b: readonly FlashTarget[]): boolean {
  return (
    a.length === b.length &&
    a.every(
      (t, i) =>
        t.device === b[i].device &&
        t.displayName === b[i].displayName &&
        t.sizeBytes === b[i].sizeBytes &&
        t.storageKind === b[i].storageKind &&
        t.identity === b[i].identity,
    )
  );
}

export function keptSelection(targets: readonly FlashTarget[], selected: string): string {
  if (targets.length === 0) return '';
  return targets.some((t) => t.device === selected) ? selected : targets[0].device;
}

export class TargetRefresher {
  private inFlight = false;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly store: Store<PageState>) {}

  async refresh(): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      const listed = await commands.listFlashTargets();
      if (!Array.isArray(listed)) throw new Error('');
      const sorted = sortTargets(listed);
      this.store.update((s) => {
        const targets = sameTargets(s.targets, sorted) ? s.targets : sorted;
        const selectedTarget = keptSelection(targets, s.selectedTarget);
        const extraTargets = keptExtras(targets, selectedTarget, s.extraTargets);
        return { targetScanError: '', targets, selectedTarget, extraTargets };
      });
    } catch (failure) {
      this.store.update({ targetScanError: failureText(failure) || 'Failed to list flash targets.' });
    } finally {
      this.inFlight = false;
    }
  }

  /** The timer exists only while the page is not flashing. */
  follow(flashing: boolean): void {
    if (flashing && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    } else if (!flashing && this.timer === null) {
      this.timer = setInterval(() => void this.refresh(), TARGET_REFRESH_MS);
    }
  }
}
