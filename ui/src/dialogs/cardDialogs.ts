// The confirmation and the result dialog of a run of several cards.
import { host } from '../host';
import type { FlashCardOutcome } from '../records';
import type { ResultDialogRecord } from '../state';
import { plainFailure } from './plainWords';
import { completionDialog } from './resultDialogs';

export interface CardsFlashingSummary {
  imagePath: string;
  /** Each card as the user saw it listed. */
  targets: string[];
  ssid: string;
}

export function cardsFlashingMessage({ imagePath, targets, ssid }: CardsFlashingSummary): string {
  const wifiLine = ssid === '' ? 'Wi-Fi mode: Hotspot (you will connect to "varnok").' : `Wi-Fi SSID: ${ssid}`;
  return [
    `Image: ${imagePath}`,
    `Targets (${targets.length === 1 ? '1 SD card' : `${targets.length} SD cards`}):`,
    ...targets.map((target) => `- ${target}`),
    wifiLine,
    '',
    'This operation will erase all data on each of these SD cards. Continue?',
  ].join('\n');
}

/** The one-card confirmation's title and buttons, naming every card. */
export function confirmFlashingCards(summary: CardsFlashingSummary): Promise<boolean> {
  return host.confirm(cardsFlashingMessage(summary), {
    title: 'Confirm flashing',
    kind: 'warning',
    okLabel: 'Start flashing',
    cancelLabel: 'Cancel',
  });
}

export interface LabeledOutcome extends FlashCardOutcome {
  label: string;
}

function outcomeLine(card: LabeledOutcome): string {
  return card.ok ? `${card.label}: ready` : `${card.label}: failed: ${card.error || 'Flashing failed.'}`;
}

/** How many of the run's cards failed and how many are ready, in words that fit the numbers. */
function countsSentence(failed: number, total: number): string {
  if (total === 1) return 'The SD card failed.';
  const ready = total - failed;
  const readyText = ready === 0 ? 'none is ready' : `${ready} ${ready === 1 ? 'is' : 'are'} ready`;
  return `${failed} of ${total} SD cards failed; ${readyText}.`;
}

/** The failed cards' plain words: each by its card when the run had several. */
function failuresLead(failed: readonly LabeledOutcome[], total: number): string | undefined {
  const leads = failed.flatMap((card) => {
    const plain = plainFailure(card.error ?? '');
    return plain ? [total === 1 ? plain.lead : `${card.device}: ${plain.lead}`] : [];
  });
  return leads.length > 0 ? leads.join('\n') : undefined;
}

/**
 * Lists every card's outcome; with failed cards it offers to write again those a second attempt
 * can help, and advises another card for those whose own fault it was.
 */
export function cardsResultDialog(cards: LabeledOutcome[], hotspotMode: boolean, reflash: () => void): ResultDialogRecord {
  const details = cards.map(outcomeLine).join('\n');
  const failed = cards.filter((card) => !card.ok);
  if (failed.length === 0) return { ...completionDialog(hotspotMode, cards.length), details };
  const lead = failuresLead(failed, cards.length);
  const counts = countsSentence(failed.length, cards.length);
  const dialog: ResultDialogRecord = { title: 'Flashing failed', message: counts, details, tone: 'warning', ...(lead && { lead }) };
  if (reflashable(failed).length === 0) return { ...dialog, message: `${counts} Try another card for ${failed.length === 1 ? 'it' : 'them'}.` };
  const again = failed.length === 1 ? 'card' : 'cards';
  return {
    ...dialog,
    message: `${counts} Would you like to re-flash the failed ${again} now?`,
    primaryActionLabel: 'Re-flash',
    onPrimaryAction: reflash,
  };
}

/** The failed cards a second attempt may help: not those whose own fault it was. */
export function reflashable<T extends Pick<FlashCardOutcome, 'error'>>(failed: readonly T[]): T[] {
  return failed.filter((card) => !plainFailure(card.error ?? '')?.cardAtFault);
}
