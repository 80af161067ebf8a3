// How a flash ends in the page's words, and what any flash shows as it starts: shared by one card
// and a run of several.
import { flashingFailedDialog, imageValidationDialog, verificationDialog } from '../dialogs/resultDialogs';
import type { PageState, ResultDialogRecord } from '../state';
import { FAILURE_TEXTS, flashCancelNote } from './failureTexts';

export const FLASH_CANCELED = FAILURE_TEXTS.flashCanceled;

interface FailureOutcome {
  statusText: string;
  dialog: ResultDialogRecord | null;
}

/** The status of a cancel, with what the user must still know (a card finishing a write) kept. */
export function canceledStatus(notes: readonly string[]): string {
  return ['Flashing canceled.', ...notes.filter((note) => note !== '')].join(' ');
}

export function classifyFlashFailure(errorText: string, reflash: () => void): FailureOutcome {
  const cancelNote = flashCancelNote(errorText);
  if (cancelNote !== null) return { statusText: canceledStatus([cancelNote]), dialog: null };
  // The core's card writer on Linux could not get the rights (password dialog dismissed, not
  // authorised, no authentication agent); the text says which.
  if (errorText.startsWith(FAILURE_TEXTS.cardWriterRefused)) {
    return { statusText: 'Administrator privileges were not granted.', dialog: flashingFailedDialog(errorText) };
  }
  if (
    errorText.includes(FAILURE_TEXTS.imageIntegrity) ||
    errorText.includes(FAILURE_TEXTS.imageNameRule)
  ) {
    return { statusText: 'Image validation failed.', dialog: imageValidationDialog(errorText) };
  }
  if (errorText.startsWith(FAILURE_TEXTS.verificationFailed)) {
    return { statusText: 'Verification failed.', dialog: verificationDialog(errorText, reflash) };
  }
  return { statusText: 'Flashing failed.', dialog: flashingFailedDialog(errorText) };
}

/** What the page shows as any flash starts: nothing of the pass, step or card of the previous one. */
const FLASH_STARTING = {
  flashing: true,
  cancelRequested: false,
  percent: 0,
  statusText: 'Starting flash...',
  speedText: '',
  flashStep: null,
  timeLeftText: '',
  cardNote: '',
} as const satisfies Partial<PageState>;

/** What the page shows as a flash starts; `onWindows`: the program already runs with the rights. */
export function flashStarting(onWindows: boolean): Partial<PageState> {
  return { ...FLASH_STARTING, writerWait: !onWindows };
}

