// Start for several cards: the same checks, image and confirmation as for one, one request for
// every card, a row per card while they run, and a result that lists each card.
import { commands } from '../commands';
import { cardsResultDialog, confirmFlashingCards, reflashable, type LabeledOutcome } from '../dialogs/cardDialogs';
import { failureText } from '../host';
import type { FlashCardTarget, KeptCardsOutcome, StartFlashCardsRequest, StartFlashCardsResult } from '../records';
import { cardLabel } from '../selection/cardChoice';
import type { PageState, ReflashTarget } from '../state';
import type { FlowContext } from './context';
import { startingRow, withCardEnded } from './cardProgress';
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

/** What the outcome of a run of several cards is shown with. */
interface CardsRun {
  targets: readonly FlashCardTarget[];
  /** Each card as the user saw it listed. */
  labels: ReadonlyMap<string, string>;
  hotspotMode: boolean;
}

function labelsOf(state: PageState, targets: readonly FlashCardTarget[]): Map<string, string> {
  return new Map(targets.map((t) => [t.device, labelOf(state, t.device)]));
}

function showCardsResult(ctx: FlowContext, run: CardsRun, result: StartFlashCardsResult): void {
  const { store } = ctx;
  const cards: LabeledOutcome[] = result.cards.map((card) => ({ ...card, label: run.labels.get(card.device) ?? card.device }));
  const failed = cards.filter((card) => !card.ok);
  const ended = (rows: PageState['cardRows']) => cards.reduce(withCardEnded, rows);
  const allCanceled = failed.length === cards.length && failed.every((card) => card.error === FLASH_CANCELED);
  if (allCanceled) {
    store.update((s) => ({ cardRows: ended(s.cardRows), statusText: 'Flashing canceled.', etaText: '', speedText: '' }));
    return;
  }
  const identities = new Map(run.targets.map((t) => [t.device, t.identity]));
  const reflash = () =>
    ctx.requestReflashCards(
      reflashable(failed).map((card) => ({ device: card.device, identity: identities.get(card.device) ?? null })),
    );
  // Rows and dialog together: the dialog reads every card's end out, once.
  store.update((s) => ({
    cardRows: ended(s.cardRows),
    percent: failed.length === 0 ? 100 : s.percent,
    resultDialog: cardsResultDialog(cards, run.hotspotMode, reflash),
    statusText: failed.length === 0 ? 'Flash completed.' : 'Flashing failed.',
    etaText: '',
    speedText: '',
  }));
}

/** No card could start: the image or the request was refused, or the rights were not granted. */
function showCardsFailure(ctx: FlowContext, run: CardsRun, errorText: string): void {
  const outcome = classifyFlashFailure(errorText, () => ctx.requestReflashCards(run.targets));
  ctx.store.update({ statusText: outcome.statusText, resultDialog: outcome.dialog, etaText: '', speedText: '' });
}

async function flashCards(ctx: FlowContext, request: StartFlashCardsRequest): Promise<void> {
  const { store } = ctx;
  const run: CardsRun = { targets: request.targets, labels: labelsOf(store.state, request.targets), hotspotMode: request.ssid === '' };
  store.update({
    ...FLASH_STARTING,
    cardRows: request.targets.map((t) => startingRow(t.device, run.labels.get(t.device)!)),
  });
  try {
    showCardsResult(ctx, run, await commands.startFlashCards(request));
  } catch (failure) {
    showCardsFailure(ctx, run, failureText(failure) || 'Flashing failed.');
  } finally {
    ctx.progress.resetFlash();
    ctx.cardProgress.reset();
    store.update({ flashing: false, cancelRequested: false });
  }
}

/**
 * A page that took the place of one lost during a run of several cards shows that run's outcome,
 * which the core kept for it: a row and a line in the result per card, and Re-flash for the failed.
 */
export function showKeptCardsOutcome(ctx: FlowContext, kept: KeptCardsOutcome): void {
  const cards = kept.result?.cards ?? [];
  // Every card written in Wi-Fi mode has its wifi.txt.
  const hotspotMode = cards.every((card) => !card.ok || card.wifiConfigPath === null);
  const run: CardsRun = { targets: kept.targets, labels: labelsOf(ctx.store.state, kept.targets), hotspotMode };
  if (kept.result === null) {
    showCardsFailure(ctx, run, kept.error || 'Flashing failed.');
    return;
  }
  ctx.store.update({ cardRows: kept.targets.map((t) => startingRow(t.device, run.labels.get(t.device)!)) });
  showCardsResult(ctx, run, kept.result);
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
