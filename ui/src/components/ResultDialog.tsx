// The page's own dialog that reports how a download or flash ended. Only its buttons close it.
import type { ResultDialogRecord } from '../state';
import { SuccessSymbol, WarningSymbol } from './icons';

export function ResultDialog({ dialog, onClose }: { dialog: ResultDialogRecord; onClose: () => void }) {
  const action = dialog.primaryActionLabel && dialog.onPrimaryAction ? dialog.onPrimaryAction : null;
  return (
    <div class="dialog-backdrop" role="dialog" aria-modal="true" aria-label={dialog.title}>
      <div class="dialog-card result-dialog">
        {dialog.tone === 'warning' ? <WarningSymbol /> : <SuccessSymbol />}
        <h3 class="dialog-title">{dialog.title}</h3>
        <p class="dialog-message">{dialog.message}</p>
        {dialog.details !== undefined && <pre class="dialog-details">{dialog.details}</pre>}
        <div class="dialog-actions">
          {action && (
            <button type="button" class="primary-action" onClick={action}>
              {dialog.primaryActionLabel}
            </button>
          )}
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
