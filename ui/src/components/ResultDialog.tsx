// The page's own dialog that reports how a download or flash ended: plain words first, the exact
// message folded under Details. Its buttons and Esc close it.
import type { ResultDialogRecord } from '../state';
import { DetailsFold } from './DetailsFold';
import { SuccessSymbol, WarningSymbol } from './icons';
import { flashActionButton, useModalFocus } from './useModalFocus';

export function ResultDialog({ dialog, onClose }: { dialog: ResultDialogRecord; onClose: () => void }) {
  // Close takes the focus, never the extra action: Enter on a dialog that just opened must not
  // start a re-flash. Every result dialog ends a Start, so the focus goes back to Start.
  const ref = useModalFocus<HTMLDivElement>({ initial: '.close-action', returnTo: flashActionButton, onEscape: onClose });
  const action = dialog.primaryActionLabel && dialog.onPrimaryAction ? dialog.onPrimaryAction : null;
  const described = [
    dialog.lead !== undefined && 'result-dialog-lead',
    'result-dialog-message',
    dialog.note !== undefined && 'result-dialog-note',
  ].filter(Boolean);
  return (
    <div
      ref={ref}
      class="dialog-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={dialog.title}
      aria-describedby={described.join(' ')}
    >
      <div class="dialog-card result-dialog">
        {dialog.tone === 'warning' ? <WarningSymbol /> : <SuccessSymbol />}
        <h3 class="dialog-title">{dialog.title}</h3>
        {dialog.lead !== undefined && (
          <p id="result-dialog-lead" class="dialog-lead">
            {dialog.lead}
          </p>
        )}
        <p id="result-dialog-message" class="dialog-message">
          {dialog.message}
        </p>
        {dialog.note !== undefined && (
          <p id="result-dialog-note" class="dialog-note">
            {dialog.note}
          </p>
        )}
        {dialog.details !== undefined && <DetailsFold text={dialog.details} />}
        <div class="dialog-actions">
          {action && (
            <button type="button" class="primary-action" onClick={action}>
              {dialog.primaryActionLabel}
            </button>
          )}
          <button type="button" class="close-action" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
