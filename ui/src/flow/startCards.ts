// A run of several cards: its confirmation naming every card, one request for all of them, a row
// per card while they run, and a result that lists each card.
import { commands } from '../commands';
import { cardsResultDialog, confirmFlashingCards, reflashable, type LabeledOutcome } from '../dialogs/cardDialogs';
import { failureText } from '../host';
import type { FlashCardTarget, KeptCardsOutcome, StartFlashCardsRequest, StartFlashCardsResult } from '../records';
import { cardLabel } from '../selection/cardChoice';
import type { PageState } from '../state';
import type { FlowContext } from './context';
import { startingRow, withCardEnded } from './cardProgress';
import { flashCancelNote } from './failureTexts';
import { canceledStatus, classifyFlashFailure, flashStarting } from './outcome';

function labelOf(state: PageState, device: string): string {
  const target = state.targets.find((t) => t.device === device);
  return target ? cardLabel(target) : device;
}

export async function confirmedCards(ctx: FlowContext, request: StartFlashCardsRequest): Promise<boolean> {
  try {
    return await confirmFlashingCards({
      imagePath: request.imagePath,
      targets: request.targets.map((t) => labelOf(ctx.store.state, t.device)),
      ssid: request.ssid,
    });
  } catch {
    return false;
  }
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
  const cancelNotes = failed.map((card) => flashCancelNote(card.error ?? '')).filter((note): note is string => note !== null);
  const allCanceled = failed.length === cards.length && cancelNotes.length === failed.length;
  if (allCanceled) {
    const statusText = canceledStatus(cancelNotes);
    store.update((s) => ({ cardRows: ended(s.cardRows), statusText, etaText: '', speedText: '' }));
    return;
  }
  const identities = new Map(run.targets.map((t) => [t.device, t.identity]));
  const reflash = () =>
    ctx.requestReflash({
      cards: reflashable(failed).map((card) => ({ device: card.device, identity: identities.get(card.device) ?? null })),
      reflash: true,
      run: true,
    });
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
  const outcome = classifyFlashFailure(errorText, () => ctx.requestReflash({ cards: run.targets, reflash: true, run: true }));
  ctx.store.update({ statusText: outcome.statusText, resultDialog: outcome.dialog, etaText: '', speedText: '' });
}

export async function flashCards(ctx: FlowContext, request: StartFlashCardsRequest): Promise<void> {
  const { store } = ctx;
  const run: CardsRun = { targets: request.targets, labels: labelsOf(store.state, request.targets), hotspotMode: request.ssid === '' };
  store.update({
    ...flashStarting(ctx.onWindows),
    cardRows: request.targets.map((t) => startingRow(t.device, run.labels.get(t.device)!)),
  });
  try {
    showCardsResult(ctx, run, await commands.startFlashCards(request));
  } catch (failure) {
    showCardsFailure(ctx, run, failureText(failure) || 'Flashing failed.');
  } finally {
    ctx.progress.resetFlash();
    ctx.cardProgress.reset();
    store.update({ flashing: false, cancelRequested: false, writerWait: false });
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
