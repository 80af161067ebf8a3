// The result-dialog variants that report how a flash or a download ended.
import { shortReason } from '../format';
import type { ResultDialogRecord } from '../state';

export function completionDialog(hotspotMode: boolean): ResultDialogRecord {
  return {
    title: 'Flash completed',
    message: hotspotMode ? 'At first boot, connect to the Wi-Fi network "varnok".' : 'Done.',
  };
}

export function imageValidationDialog(errorText: string): ResultDialogRecord {
  return {
    title: 'Image validation failed',
    message: 'The selected image did not pass integrity validation. Flashing was stopped.',
    details: errorText,
    tone: 'warning',
  };
}

export function verificationDialog(errorText: string, reflash: () => void): ResultDialogRecord {
  return {
    title: 'Verification failed',
    message: 'Verification failed. The SD card cannot be used. Would you like to re-flash it now?',
    details: errorText,
    tone: 'warning',
    primaryActionLabel: 'Re-flash',
    onPrimaryAction: reflash,
  };
}

export function flashingFailedDialog(errorText: string): ResultDialogRecord {
  return { title: 'Flashing failed', message: 'The flashing process failed.', details: errorText, tone: 'warning' };
}

export function downloadFailedDialog(errorText: string): ResultDialogRecord {
  const reason = shortReason(errorText);
  const dialog: ResultDialogRecord = { title: 'Download failed', message: `Reason: ${reason}`, tone: 'warning' };
  if (errorText !== reason) dialog.details = errorText;
  return dialog;
}
