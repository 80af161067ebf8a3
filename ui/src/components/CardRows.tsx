// One row per card of a run of several: its device, pass, percent and speed, a bar named after
// the card, and its error; below them one line for the whole run.
import { CARD_ERASED_NOTE, flashStepText } from '../flow/progress';
import type { CardRow } from '../state';

function CardRowItem({ row }: { row: CardRow }) {
  const percent = Math.min(100, Math.max(0, Math.round(row.percent) || 0));
  const step = row.outcome === null && row.step ? flashStepText(row.step) : '';
  const state = row.outcome === 'done' ? 'Ready' : row.outcome === 'failed' ? 'Failed' : step;
  return (
    <li class={`card-row${row.outcome === 'failed' ? ' failed' : ''}`}>
      <div class="card-row-head">
        <span class="card-device">{row.device}</span>
        <span class="card-step">{state}</span>
        <span class="card-speed">{row.outcome === null ? row.speedText : ''}</span>
        <span class="card-percent">{`${percent}%`}</span>
      </div>
      <div
        class="progress-track card-track"
        role="progressbar"
        aria-label={`Progress of ${row.label}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        aria-valuetext={state === '' ? `${percent}%` : `${percent}%, ${state}`}
      >
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      {row.outcome === 'failed' && <div class="error-text card-error">{row.error}</div>}
      {row.outcome === 'failed' && row.erased && <div class="warning-text card-erased">{CARD_ERASED_NOTE}</div>}
    </li>
  );
}

export function CardRows({ rows, summary }: { rows: readonly CardRow[]; summary: string }) {
  return (
    <div class="card-rows">
      <ul class="card-list" aria-label="SD cards">
        {rows.map((row) => (
          <CardRowItem key={row.device} row={row} />
        ))}
      </ul>
      <div class="card-summary">{summary}</div>
    </div>
  );
}
