// Panel 04: progress, status, the Start/Cancel button and what keeps Start from going on.
import { Panel } from './Panel';
import { LightningIcon } from './icons';

interface FlashPanelProps {
  percent: number;
  statusLine: string;
  flashing: boolean;
  downloading: boolean;
  cancelRequested: boolean;
  missingHint: string;
  showMissingHint: boolean;
  adminNotice: string;
  errorText: string;
  onStart: () => void;
  onCancel: () => void;
}

export function FlashPanel(props: FlashPanelProps) {
  const active = props.flashing || props.downloading;
  const canceling = props.flashing && props.cancelRequested;
  const percent = Math.min(100, Math.max(0, Math.round(props.percent) || 0));
  return (
    <Panel
      step="04"
      title="Flash SD card"
      className={active ? 'flash-panel active' : 'flash-panel'}
      aside={<span class="percent">{`${percent}%`}</span>}
    >
      <div
        class="progress-track"
        role="progressbar"
        aria-label="Flash progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="status-line" role="status">
        {props.statusLine}
      </div>
      {active ? (
        <button type="button" class="cancel-action full-width" disabled={canceling} onClick={props.onCancel}>
          {canceling ? 'Canceling...' : 'Cancel'}
        </button>
      ) : (
        <button type="button" class="primary-action full-width" onClick={props.onStart}>
          <LightningIcon />
          Start flashing
        </button>
      )}
      {!active && props.showMissingHint && props.missingHint !== '' && (
        <div class="notice missing-hint">{`Missing: ${props.missingHint}`}</div>
      )}
      {!active && props.adminNotice !== '' && <div class="notice warning-text admin-notice">{props.adminNotice}</div>}
      {props.errorText !== '' && <div class="error-text flow-error">{props.errorText}</div>}
    </Panel>
  );
}
