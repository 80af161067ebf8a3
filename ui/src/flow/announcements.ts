// What a screen reader is told as the page changes: each phase, pass and outcome once. The status
// line itself changes with every progress event, so it is not a live region.
import { flashStepText } from './progress';
import type { PageState } from '../state';

// Texts the Cancel button puts in the status line while a job still runs.
const CANCEL_TEXTS = new Set(['Cancel requested...', 'Cancel request failed.']);

function busy(s: PageState): boolean {
  return s.flashing || s.downloading;
}

function dialogOpened(previous: PageState, next: PageState): boolean {
  const result = next.resultDialog !== null && next.resultDialog !== previous.resultDialog;
  return result || (next.credentials.open && !previous.credentials.open);
}

/** The text to announce for this change, or null when there is nothing new to say. */
export function announcementFor(previous: PageState, next: PageState): string | null {
  // An opened dialog takes the focus and is read out with its message; saying it twice is noise.
  if (dialogOpened(previous, next)) return null;
  if (next.errorText !== '' && next.errorText !== previous.errorText) return next.errorText;
  if (busy(next)) {
    if (!busy(previous)) return next.statusText;
    if (CANCEL_TEXTS.has(next.statusText) && next.statusText !== previous.statusText) return next.statusText;
    if (next.flashStep !== null && next.flashStep !== previous.flashStep) return flashStepText(next.flashStep);
    return null;
  }
  if (next.resultDialog !== null || next.credentials.open) return null;
  if (busy(previous) || next.statusText !== previous.statusText) return next.statusText || null;
  return null;
}
