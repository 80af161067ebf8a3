// A page that took the place of one lost during a flash (its web view process ended, or it was
// reloaded) shows that flash's outcome, which the core kept for it.
import { commands } from '../commands';
import type { KeptOutcome } from '../records';
import type { FlowContext } from './context';
import { showFlashFailure, showFlashResult } from './start';
import { showKeptCardsOutcome } from './startCards';

/** `listed` settles with the page's first listing of the cards, which names a run's cards. */
export async function showKeptFlashOutcome(ctx: FlowContext, listed: Promise<void>): Promise<void> {
  let kept: KeptOutcome | null;
  try {
    kept = await commands.takeFlashOutcome();
  } catch {
    return;
  }
  if (kept === null) return;
  if ('targets' in kept) {
    await listed;
    showKeptCardsOutcome(ctx, kept);
  } else if (kept.result !== null) {
    showFlashResult(ctx, kept.result);
  } else {
    showFlashFailure(ctx, { device: kept.targetDevice, identity: kept.targetIdentity }, kept.error || 'Flashing failed.');
  }
}
