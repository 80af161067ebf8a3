// "Why is my card not listed?": every disk with the rule that leaves it out, to read or to copy into
// a bug report. Only its buttons close it.
import type { DiagnosisDialogState } from '../state';
import { useModalFocus } from './useModalFocus';

interface DiagnosisDialogProps {
  dialog: DiagnosisDialogState;
  onCopy: () => void;
  onClose: () => void;
}

export function DiagnosisDialog({ dialog, onCopy, onClose }: DiagnosisDialogProps) {
  const ref = useModalFocus<HTMLDivElement>({ initial: '.close-action' });
  return (
    <div
      ref={ref}
      class="dialog-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label="Why is my card not listed?"
      aria-describedby="diagnosis-message"
    >
      <div class="dialog-card diagnosis-dialog">
        <h3 class="dialog-title">Why is my card not listed?</h3>
        <p id="diagnosis-message" class="dialog-message">
          Every disk of this computer, and why it is or is not offered for flashing.
        </p>
        <pre class="dialog-details diagnosis-text" aria-busy={dialog.loading}>
          {dialog.loading ? 'Examining the disks...' : dialog.text}
        </pre>
        <div class="visually-hidden" role="status">
          {dialog.copied ? 'Copied to the clipboard.' : ''}
        </div>
        <div class="dialog-actions">
          <button type="button" class="primary-action copy-action" disabled={dialog.loading} onClick={onCopy}>
            {dialog.copied ? 'Copied' : 'Copy'}
          </button>
          <button type="button" class="close-action" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
