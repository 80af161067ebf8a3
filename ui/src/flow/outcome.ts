// How a flash ends in the page's words, and what any flash shows as it starts: shared by one card
// and a run of several.
import { flashingFailedDialog, imageValidationDialog, verificationDialog } from '../dialogs/resultDialogs';
import type { PageState, ResultDialogRecord } from '../state';

export const FLASH_CANCELED = 'Flashing canceled by user.';

interface FailureOutcome {
  statusText: string;
  dialog: ResultDialogRecord | null;
}

// The core's card writer on Linux could not get the rights (password dialog dismissed, not
// authorised, no authentication agent); the text says which.
const CARD_WRITER_REFUSED = 'Failed to run `pkexec (write cards)`:';

export function classifyFlashFailure(errorText: string, reflash: () => void): FailureOutcome {
  if (errorText === FLASH_CANCELED) return { statusText: 'Flashing canceled.', dialog: null };
  if (errorText.startsWith(CARD_WRITER_REFUSED)) {
    return { statusText: 'Administrator privileges were not granted.', dialog: flashingFailedDialog(errorText) };
  }
  if (
    errorText.includes('Image integrity check failed:') ||
    errorText.includes('image filename must match `varnok-<version>-<16 hex hash>.img`')
  ) {
    return { statusText: 'Image validation failed.', dialog: imageValidationDialog(errorText) };
  }
  if (errorText.startsWith('Verification failed:')) {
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

