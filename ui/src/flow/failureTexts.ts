// The texts by which the page tells one kind of failure from another. The core builds its
// messages from the same file, so a reworded message changes both sides at once.
import texts from '../../../core/app/failure_texts.json';

export const FAILURE_TEXTS: Readonly<typeof texts> = texts;

/**
 * What the user must know beyond a flash's cancel (a card still finishing a write), '' when there
 * is nothing more; null when the text is not a cancel at all.
 */
export function flashCancelNote(errorText: string): string | null {
  const canceled = FAILURE_TEXTS.flashCanceled;
  if (errorText === canceled) return '';
  if (!errorText.startsWith(`${canceled} `)) return null;
  const note = errorText.slice(canceled.length + 1).trim();
  return note === '' ? null : note;
}

export function isFlashCanceled(errorText: string): boolean {
  return flashCancelNote(errorText) !== null;
}
