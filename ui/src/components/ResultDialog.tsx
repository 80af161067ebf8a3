// The page's own dialog that reports how a download or flash ended. Only its buttons close it.
import type { ResultDialogRecord } from '../state';
import { SuccessSymbol, WarningSymbol } from './icons';
import { flashActionButton, useModalFocus } from './useModalFocus';

export function ResultDialog({ dialog, onClose }: { dialog: ResultDialogRecord; onClose: () => void }) {
  // Close takes the focus, never the extra action: Enter on a dialog that just opened must not
  // start a re-flash. Every result dialog ends a Start, so the focus goes back to Start.
  const ref = useModalFocus<HTMLDivElement>({ initial: '.close-action', returnTo: flashActionButton });
  const action = dialog.primaryActionLabel && dialog.onPrimaryAction ? dialog.onPrimaryAction : null;
  return (
    <div
      ref={ref}
      class="dialog-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={dialog.title}
      aria-describedby="result-dialog-message"
    >
      <div class="dialog-card result-dialog">
        {dialog.tone === 'warning' ? <WarningSymbol /> : <SuccessSymbol />}
        <h3 class="dialog-title">{dialog.title}</h3>
        <p id="result-dialog-message" class="dialog-message">
          {dialog.message}
        </p>
        {dialog.details !== undefined && <pre class="dialog-details">{dialog.details}</pre>}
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
