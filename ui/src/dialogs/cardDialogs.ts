// The confirmation and the result dialog of a run of several cards.
import { host } from '../host';
import type { FlashCardOutcome } from '../records';
import type { ResultDialogRecord } from '../state';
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
    `Targets (${targets.length} SD cards):`,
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

/** Lists every card's outcome; with failed cards it offers to write only those again. */
export function cardsResultDialog(cards: LabeledOutcome[], hotspotMode: boolean, reflash: () => void): ResultDialogRecord {
  const details = cards.map(outcomeLine).join('\n');
  const failed = cards.filter((card) => !card.ok).length;
  if (failed === 0) return { ...completionDialog(hotspotMode), details };
  const ready = cards.length - failed;
  return {
    title: 'Flashing failed',
    message: `${failed} of ${cards.length} SD cards failed; ${ready} ${ready === 1 ? 'is' : 'are'} ready. Would you like to re-flash the failed ${failed === 1 ? 'card' : 'cards'} now?`,
    details,
    tone: 'warning',
    primaryActionLabel: 'Re-flash',
    onPrimaryAction: reflash,
  };
}
