// "Why is my card not listed?": what to try first, then every disk with the rule that leaves it
// out, folded under Details to read or to copy into a bug report. Its buttons and Esc close it.
import { readableDiagnosis } from '../dialogs/diagnosis';
import type { DiagnosisDialogState } from '../state';
import { DetailsFold } from './DetailsFold';
import { useModalFocus } from './useModalFocus';

interface DiagnosisDialogProps {
  dialog: DiagnosisDialogState;
  onClose: () => void;
}

export const DIAGNOSIS_ADVICE = [
  'Take the card out and insert it again, all the way in.',
  'Try another card reader, or another USB port.',
  'Connect the reader to the computer itself, not through a USB hub.',
  'A card that is listed but refused may be locked: slide the lock switch on the card or its adapter away from LOCK.',
];

export function DiagnosisDialog({ dialog, onClose }: DiagnosisDialogProps) {
  const ref = useModalFocus<HTMLDivElement>({ initial: '.close-action', onEscape: onClose });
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
          Only removable cards and sticks are listed, and only while the system sees them. Try these, one at a time:
        </p>
        <ul class="dialog-advice">
          {DIAGNOSIS_ADVICE.map((step) => (
            <li key={step}>{step}</li>
          ))}
        </ul>
        <p class="dialog-note">Under Details: every disk of this computer, and why it is or is not offered.</p>
        <DetailsFold
          text={dialog.loading ? '' : dialog.text}
          shown={dialog.loading ? 'Examining the disks...' : readableDiagnosis(dialog.text)}
          preClass="diagnosis-text"
          busy={dialog.loading}
        />
        <div class="dialog-actions">
          <button type="button" class="close-action" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
