// Which cards one Start writes: the selected card alone, or with the removable cards ticked
// beside it. A ticked card is the medium the user saw, not its slot.
import { targetLabel } from '../format';
import type { FlashTarget } from '../records';
import type { ReflashTarget, SelectionState } from '../state';

export function isRemovable(target: FlashTarget): boolean {
  return target.removable === true;
}

/** The label of a card in a choice of several: size, kind and name, and its device. */
export function cardLabel(target: FlashTarget): string {
  const label = targetLabel(target);
  return target.displayName.includes(target.device) ? label : `${label} (${target.device})`;
}

/** The cards that may join the selected one; none unless it and another are removable. */
export function extraCandidates(targets: readonly FlashTarget[], selected: string): FlashTarget[] {
  const chosen = targets.find((t) => t.device === selected);
  if (!chosen || !isRemovable(chosen)) return [];
  return targets.filter((t) => t.device !== selected && isRemovable(t));
}

/** Ticked cards that are still listed as the same medium and may still join. */
export function keptExtras(
  targets: readonly FlashTarget[],
  selected: string,
  extras: readonly ReflashTarget[],
): readonly ReflashTarget[] {
  const candidates = extraCandidates(targets, selected);
  const kept = extras.filter((e) => candidates.some((t) => t.device === e.device && t.identity === e.identity));
  return kept.length === extras.length ? extras : kept;
}

export function toggledExtras(
  state: Pick<SelectionState, 'targets' | 'selectedTarget' | 'extraTargets'>,
  device: string,
): readonly ReflashTarget[] {
  if (state.extraTargets.some((e) => e.device === device)) return state.extraTargets.filter((e) => e.device !== device);
  const target = extraCandidates(state.targets, state.selectedTarget).find((t) => t.device === device);
  return target ? [...state.extraTargets, { device, identity: target.identity }] : state.extraTargets;
}

/** The cards a Start writes when there are several; null when it writes one. */
export function chosenCards(
  state: Pick<SelectionState, 'targets' | 'selectedTarget' | 'extraTargets'>,
): ReflashTarget[] | null {
  const extras = keptExtras(state.targets, state.selectedTarget, state.extraTargets);
  if (extras.length === 0) return null;
  const selected = state.targets.find((t) => t.device === state.selectedTarget)!;
  return [{ device: selected.device, identity: selected.identity }, ...extras];
}
