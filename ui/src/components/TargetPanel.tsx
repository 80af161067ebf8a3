// Panel 02: the removable disk to flash. Redrawn only when one of its inputs changes.
import { memo } from 'preact/compat';
import { targetLabel } from '../format';
import type { FlashTarget } from '../records';
import { noteRender } from '../renderProbe';
import type { ReflashTarget } from '../state';
import { MoreCards } from './MoreCards';
import { Panel } from './Panel';

interface TargetPanelProps {
  targets: readonly FlashTarget[];
  selectedTarget: string;
  selectedTargetLabel: string;
  targetScanError: string;
  isFlashing: boolean;
  onTargetChange: (device: string) => void;
  extraTargets: readonly ReflashTarget[];
  onToggleExtraTarget: (device: string) => void;
  onExplain: () => void;
}

export const TargetPanel = memo(function TargetPanel(props: TargetPanelProps) {
  noteRender('TargetPanel');
  const empty = props.targets.length === 0;
  return (
    <Panel step="02" title="Target SD card">
      <div class="select-wrap with-dot">
        <select
          id="target"
          aria-label="Target SD card"
          aria-describedby={props.targetScanError !== '' ? 'target-error' : undefined}
          value={empty ? '' : props.selectedTarget}
          title={props.selectedTargetLabel}
          disabled={empty || props.isFlashing}
          onChange={(e) => props.onTargetChange(e.currentTarget.value)}
        >
          {empty ? (
            <option value="">No storage device detected (auto-refreshing...)</option>
          ) : (
            props.targets.map((t) => (
              <option key={t.device} value={t.device}>
                {targetLabel(t)}
              </option>
            ))
          )}
        </select>
        <span
          class="refresh-dot"
          role="img"
          title="Storage devices update automatically"
          aria-label="Storage devices update automatically"
        />
      </div>
      <MoreCards
        targets={props.targets}
        selectedTarget={props.selectedTarget}
        extraTargets={props.extraTargets}
        isFlashing={props.isFlashing}
        onToggle={props.onToggleExtraTarget}
      />
      {props.targetScanError !== '' && (
        <div id="target-error" class="error-text" role="status">
          {props.targetScanError}
        </div>
      )}
      {!props.isFlashing && (
        <button type="button" class={empty ? 'explain-targets prominent' : 'explain-targets'} onClick={props.onExplain}>
          Why is my card not listed?
        </button>
      )}
    </Panel>
  );
});
