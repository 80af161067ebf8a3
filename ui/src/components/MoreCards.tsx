// Under the target list, when several removable cards are listed: the cards to write along with
// the selected one. Fixed disks are never offered here.
import type { FlashTarget } from '../records';
import { cardLabel, extraCandidates } from '../selection/cardChoice';
import type { ReflashTarget } from '../state';

interface MoreCardsProps {
  targets: readonly FlashTarget[];
  selectedTarget: string;
  extraTargets: readonly ReflashTarget[];
  isFlashing: boolean;
  onToggle: (device: string) => void;
}

export function MoreCards(props: MoreCardsProps) {
  const candidates = extraCandidates(props.targets, props.selectedTarget);
  if (candidates.length === 0) return null;
  return (
    <fieldset class="more-cards">
      <legend>Also write to</legend>
      {candidates.map((target) => (
        <label key={target.device} class="more-card" title={cardLabel(target)}>
          <input
            type="checkbox"
            value={target.device}
            checked={props.extraTargets.some((e) => e.device === target.device)}
            disabled={props.isFlashing}
            onChange={() => props.onToggle(target.device)}
          />
          <span>{cardLabel(target)}</span>
        </label>
      ))}
    </fieldset>
  );
}
