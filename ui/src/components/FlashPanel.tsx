// Panel 04: progress, status, the Start/Cancel button and what keeps Start from going on.
import { flashStepText } from '../flow/progress';
import type { ComponentChildren } from 'preact';
import type { FlashStep } from '../state';
import { Panel } from './Panel';
import { LightningIcon } from './icons';

interface FlashPanelProps {
  percent: number;
  statusLine: string;
  flashStep: FlashStep | null;
  timeLeftText: string;
  cardNote: string;
  announcement: string;
  flashing: boolean;
  downloading: boolean;
  cancelRequested: boolean;
  starting: boolean;
  missingHint: string;
  showMissingHint: boolean;
  adminNotice: string;
  errorText: string;
  onStart: () => void;
  onCancel: () => void;
  /** The flash has not come back yet: the system may be asking for the administrator password. */
  writerWait?: boolean;
  /** A card of the run has failed: the bar is tinted. */
  cardFailed?: boolean;
  /** The rows of a run of several cards, under the run's own bar. */
  cards?: ComponentChildren;
}

export const PASSWORD_WAIT =
  'If the system asks for the administrator password, enter it in its window: only an administrator may write to a disk.';

export function FlashPanel(props: FlashPanelProps) {
  const active = props.flashing || props.downloading;
  const canceling = props.flashing && props.cancelRequested;
  const percent = Math.min(100, Math.max(0, Math.round(props.percent) || 0));
  const step = props.flashing && props.flashStep ? flashStepText(props.flashStep) : '';
  // Time left counts only while the flash goes on; once Cancel is pressed it is stopping.
  const timeLeft = props.flashing && !props.cancelRequested ? props.timeLeftText : '';
  const stepLine = [step, timeLeft].filter((text) => text !== '').join(' \u00b7 ');
  const showMissing = !active && props.showMissingHint && props.missingHint !== '';
  const showNotice = !active && props.adminNotice !== '';
  // What keeps Start from going on is read out with the button.
  const describedBy = [
    showMissing && 'missing-hint',
    showNotice && 'admin-notice',
    props.errorText !== '' && 'flow-error',
  ].filter(Boolean);
  return (
    <Panel
      step="04"
      title="Flash SD card"
      className={active ? 'flash-panel active' : 'flash-panel'}
      aside={<span class="percent">{`${percent}%`}</span>}
    >
      <div class="progress-row">
        <div
          class={props.cardFailed ? 'progress-track has-failure' : 'progress-track'}
          role="progressbar"
          aria-label="Flash progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          aria-valuetext={stepLine === '' ? `${percent}%` : `${percent}%, ${stepLine}`}
        >
          <div class="progress-fill" style={{ width: `${percent}%` }} />
        </div>
        <span class="flash-step">{step}</span>
        {timeLeft !== '' && <span class="time-left">{timeLeft}</span>}
      </div>
      {props.cards}
      <div class="status-line">{props.statusLine}</div>
      {props.flashing && props.writerWait && !props.cancelRequested && (
        <div class="notice password-wait">{PASSWORD_WAIT}</div>
      )}
      {props.cardNote !== '' && !active && <div class="notice warning-text card-note">{props.cardNote}</div>}
      <div class="visually-hidden" role="status" aria-atomic="true">
        {props.announcement}
      </div>
      {active ? (
        <button
          type="button"
          id="flash-action"
          class="cancel-action full-width"
          disabled={canceling}
          onClick={props.onCancel}
        >
          {canceling ? 'Canceling...' : 'Cancel'}
        </button>
      ) : (
        <button
          type="button"
          id="flash-action"
          class="primary-action full-width"
          disabled={props.starting}
          aria-describedby={describedBy.length > 0 ? describedBy.join(' ') : undefined}
          onClick={props.onStart}
        >
          <LightningIcon />
          Start flashing
        </button>
      )}
      {showMissing && <div id="missing-hint" class="notice missing-hint">{`Missing: ${props.missingHint}`}</div>}
      {showNotice && (
        <div id="admin-notice" class="notice warning-text admin-notice">
          {props.adminNotice}
        </div>
      )}
      {props.errorText !== '' && (
        <div id="flow-error" class="error-text flow-error">
          {props.errorText}
        </div>
      )}
    </Panel>
  );
}
