// Which cards one Start writes, for one card or a run of several, and whether the user is asked to
// confirm them. The same rules serve a first Start and a re-flash of failed cards.
import type { FlashCardTarget } from '../records';
import type { PageState, ReflashTarget } from '../state';

/** What one Start writes. */
export interface StartPlan {
  /** The cards to write, as the user saw them; null: the card selected when Start is checked. */
  cards: readonly ReflashTarget[] | null;
  /** The failed cards of the last attempt are written again. */
  reflash: boolean;
  /** A run of several cards, with a row per card (a re-flash of a run stays one, even of one card). */
  run: boolean;
}

export interface CardsToWrite {
  /** The cards still listed, each with the identity the request names it by. */
  targets: FlashCardTarget[];
  confirm: boolean;
}

function listedIdentity(state: PageState, device: string): string | null {
  return state.targets.find((t) => t.device === device)?.identity ?? null;
}

/** The plan's cards as fixed when Start's checks pass: the selection is read once, here. */
export function fixedCards(state: PageState, plan: StartPlan): readonly ReflashTarget[] {
  if (plan.cards !== null) return plan.cards;
  return state.selectedTarget === '' ? [] : [{ device: state.selectedTarget, identity: null }];
}

/**
 * The cards to write now, of `cards`. A first Start writes the listed media and asks; a card the
 * first Start picked that is no longer listed is still sent, for the core to refuse. A re-flash
 * writes the failed cards still listed and skips the confirmation only while every one of them
 * shows the same medium as before (one card must also still be the selected one, as the user sees
 * it); it then sends the failed attempt's identities, so that a card swapped since is refused by
 * the core. A card the system names in no lasting way (an empty identity) is never the same card.
 */
export function cardsToWrite(state: PageState, plan: StartPlan, cards: readonly ReflashTarget[]): CardsToWrite {
  if (!plan.reflash) {
    const targets = cards
      .filter((card) => !plan.run || state.targets.some((t) => t.device === card.device))
      .map((card) => ({ device: card.device, identity: listedIdentity(state, card.device) }));
    return { targets, confirm: true };
  }
  const listed = cards.flatMap((card) => {
    const identity = listedIdentity(state, card.device);
    const listedNow = state.targets.some((t) => t.device === card.device);
    return listedNow ? [{ card, identity, same: !!identity && identity === card.identity }] : [];
  });
  const selected = plan.run || cards.every((card) => card.device === state.selectedTarget);
  const same = selected && listed.length === cards.length && listed.every((entry) => entry.same);
  const targets = listed.map(({ card, identity }) => ({ device: card.device, identity: same ? card.identity : identity }));
  return { targets, confirm: !same };
}
