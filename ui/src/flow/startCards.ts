// Start for several cards: the same checks, image and confirmation as for one, one request for
// every card, a row per card while they run, and a result that lists each card.
import { commands } from '../commands';
import { cardsResultDialog, confirmFlashingCards, type LabeledOutcome } from '../dialogs/cardDialogs';
import { failureText } from '../host';
import type { StartFlashCardsRequest } from '../records';
import { cardLabel } from '../selection/cardChoice';
import type { PageState, ReflashTarget } from '../state';
import type { FlowContext } from './context';
import { startingRow } from './cardProgress';
import { prepareImage } from './prepareImage';
import {
  beginStart,
  classifyFlashFailure,
  FLASH_CANCELED,
  FLASH_STARTING,
  flashSettings,
  readyToFlash,
  wifiChosen,
} from './start';

function labelOf(state: PageState, device: string): string {
  const target = state.targets.find((t) => t.device === device);
  return target ? cardLabel(target) : device;
}

/**
 * The cards to write and whether the user must confirm them. A re-flash writes the failed cards
 * that are still listed; it asks again when one of them shows another medium now or is gone.
 */
function cardsToWrite(state: PageState, cards: readonly ReflashTarget[], reflash: boolean) {
  const listed = cards.flatMap((card) => {
    const target = state.targets.find((t) => t.device === card.device);
    return target ? [{ device: card.device, identity: target.identity, same: target.identity === card.identity }] : [];
  });
  const targets = listed.map(({ device, identity }) => ({ device, identity }));
  const confirm = !reflash || listed.length !== cards.length || listed.some((card) => !card.same);
  return { targets, confirm };
}

async function confirmed(ctx: FlowContext, request: StartFlashCardsRequest): Promise<boolean> {
  let agreed: boolean;
  try {
    agreed = await confirmFlashingCards({
      imagePath: request.imagePath,
      targets: request.targets.map((t) => labelOf(ctx.store.state, t.device)),
      ssid: request.ssid,
    });
  } catch {
    return false;
  }
  if (!agreed) ctx.store.update({ statusText: 'Flashing canceled.' });
  return agreed;
}

async function flashCards(ctx: FlowContext, request: StartFlashCardsRequest): Promise<void> {
  const { store } = ctx;
  const labels = new Map(request.targets.map((t) => [t.device, labelOf(store.state, t.device)]));
  store.update({
    ...FLASH_STARTING,
    cardRows: request.targets.map((t) => startingRow(t.device, labels.get(t.device)!)),
  });
  try {
    const result = await commands.startFlashCards(request);
    const cards: LabeledOutcome[] = result.cards.map((card) => ({ ...card, label: labels.get(card.device) ?? card.device }));
    const failed = cards.filter((card) => !card.ok);
    const ended = (rows: PageState['cardRows']) =>
      rows.map((row) => {
        const card = cards.find((c) => c.device === row.device);
        if (!card) return row;
        const still = { ...row, speedText: '', etaText: '' };
        return card.ok
          ? { ...still, outcome: 'done' as const, percent: 100 }
          : { ...still, outcome: 'failed' as const, error: card.error || 'Flashing failed.' };
      });
    const allCanceled = failed.length === cards.length && failed.every((card) => card.error === FLASH_CANCELED);
    if (allCanceled) {
      store.update((s) => ({ cardRows: ended(s.cardRows), statusText: 'Flashing canceled.', etaText: '', speedText: '' }));
      return;
    }
    const identities = new Map(request.targets.map((t) => [t.device, t.identity]));
    const reflash = () =>
      ctx.requestReflashCards(failed.map((card) => ({ device: card.device, identity: identities.get(card.device) ?? null })));
    // Rows and dialog together: the dialog reads every card's end out, once.
    store.update((s) => ({
      cardRows: ended(s.cardRows),
      percent: failed.length === 0 ? 100 : s.percent,
      resultDialog: cardsResultDialog(cards, request.ssid === '', reflash),
      statusText: failed.length === 0 ? 'Flash completed.' : 'Flashing failed.',
      etaText: '',
      speedText: '',
    }));
  } catch (failure) {
    const reflash = () => ctx.requestReflashCards(request.targets);
    const outcome = classifyFlashFailure(failureText(failure) || 'Flashing failed.', reflash);
    store.update({ statusText: outcome.statusText, resultDialog: outcome.dialog, etaText: '', speedText: '' });
  } finally {
    ctx.progress.resetFlash();
    ctx.cardProgress.reset();
    store.update({ flashing: false, cancelRequested: false });
  }
}

/** Start for `cards`, or with `reflash` the re-flash of the failed cards of the last run. */
export async function runStartCards(ctx: FlowContext, cards: readonly ReflashTarget[], reflash: boolean): Promise<void> {
  beginStart(ctx);
  if (!(await readyToFlash(ctx))) return;
  const { targets: listedNow } = cardsToWrite(ctx.store.state, cards, reflash);
  if (listedNow.length === 0) {
    ctx.store.update({ errorText: 'Select an SD target before starting.' });
    return;
  }
  if (!wifiChosen(ctx)) return;
  const imagePath = await prepareImage(ctx);
  if (imagePath === null) return;
  // Taken again: the listing may have changed while the image was downloaded.
  const { targets, confirm } = cardsToWrite(ctx.store.state, cards, reflash);
  if (targets.length === 0) {
    ctx.store.update({ errorText: 'Select an SD target before starting.' });
    return;
  }
  const request: StartFlashCardsRequest = { ...flashSettings(ctx, imagePath), targets };
  if (confirm && !(await confirmed(ctx, request))) return;
  await flashCards(ctx, request);
}
