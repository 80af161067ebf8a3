// The result-dialog variants that report how a flash or a download ended.
import { shortReason } from '../format';
import type { ResultDialogRecord } from '../state';
import { plainFailure } from './plainWords';

/** `cards`: how many cards were written, all ready and released. */
export function completionDialog(hotspotMode: boolean, cards = 1): ResultDialogRecord {
  return {
    title: 'Flash completed',
    message: hotspotMode ? 'At first boot, connect to the Wi-Fi network "varnok".' : 'Done.',
    note: cards === 1 ? 'The SD card can be removed now.' : 'The SD cards can be removed now.',
  };
}

/** The plain words of `errorText` as the dialog's lead, when there are any. */
function withLead(dialog: ResultDialogRecord, errorText: string): ResultDialogRecord {
  const plain = plainFailure(errorText);
  return plain ? { ...dialog, lead: plain.lead } : dialog;
}

export function imageValidationDialog(errorText: string): ResultDialogRecord {
  const dialog: ResultDialogRecord = {
    title: 'Image validation failed',
    message: 'The selected image did not pass integrity validation. Flashing was stopped.',
    details: errorText,
    tone: 'warning',
  };
  return withLead(dialog, errorText);
}

export function verificationDialog(errorText: string, reflash: () => void): ResultDialogRecord {
  const dialog: ResultDialogRecord = {
    title: 'Verification failed',
    message: 'Verification failed. The SD card cannot be used. Would you like to re-flash it now?',
    details: errorText,
    tone: 'warning',
    primaryActionLabel: 'Re-flash',
    onPrimaryAction: reflash,
  };
  return withLead(dialog, errorText);
}

export function flashingFailedDialog(errorText: string): ResultDialogRecord {
  const dialog: ResultDialogRecord = { title: 'Flashing failed', message: 'The flashing process failed.', details: errorText, tone: 'warning' };
  return withLead(dialog, errorText);
}

export function downloadFailedDialog(errorText: string): ResultDialogRecord {
  const reason = shortReason(errorText);
  const dialog: ResultDialogRecord = { title: 'Download failed', message: `Reason: ${reason}`, tone: 'warning' };
  if (errorText !== reason) dialog.details = errorText;
  return dialog;
}
