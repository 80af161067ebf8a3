// The Start button, for one card or several: checks, image, confirmation, flash and its outcome.
import { commands } from '../commands';
import { confirmFlashing } from '../dialogs/native';
import { completionDialog } from '../dialogs/resultDialogs';
import { effectiveSsid, listedTargetLabel } from '../derive';
import { failureText } from '../host';
import { CUSTOM_SSID, HOTSPOT } from '../preferences';
import type { StartFlashRequest, StartFlashResult } from '../records';
import type { ReflashTarget } from '../state';
import type { FlowContext } from './context';
import { classifyFlashFailure, flashStarting } from './outcome';
import { prepareImage } from './prepareImage';
import { cardsToWrite, fixedCards, type CardsToWrite, type StartPlan } from './startPlan';
import { confirmedCards, flashCards } from './startCards';
import { CARD_ERASED_NOTE } from './progress';
import { explainMissingRights, requestElevatedRelaunch } from './startupCheck';

export { classifyFlashFailure, FLASH_CANCELED } from './outcome';

/** The image and Wi-Fi fields every flash request carries. */
function flashSettings(ctx: FlowContext, imagePath: string) {
  const s = ctx.store.state;
  const fixedBssid = s.wifiSelection === HOTSPOT || s.wifiSelection === CUSTOM_SSID;
  return {
    imagePath,
    ssid: effectiveSsid(s),
    password: s.wifiPassword,
    bssid: fixedBssid ? null : s.bssid.trim() || null,
  };
}

/** The administrator checks that end Start early; true when Start may go on. */
async function readyToFlash(ctx: FlowContext): Promise<boolean> {
  const { store } = ctx;
  if (store.state.startupCheckPending) {
    store.update({ errorText: 'Waiting for startup permission check to complete.' });
    return false;
  }
  let elevated: boolean;
  try {
    elevated = await commands.isFlashElevated();
  } catch {
    store.update({ errorText: 'Unable to verify administrator privileges.' });
    return false;
  }
  if (!elevated) {
    if (!ctx.onWindows) {
      await explainMissingRights(store);
      return false;
    }
    store.update({ adminNotice: 'Administrator permissions are required to flash. Please allow the Windows prompt.' });
    await requestElevatedRelaunch(store);
    return false;
  }
  return true;
}

/** False, with its error shown, when a custom network has no name. */
function wifiChosen(ctx: FlowContext): boolean {
  const s = ctx.store.state;
  if (s.wifiSelection === CUSTOM_SSID && effectiveSsid(s) === '') {
    ctx.store.update({ errorText: 'Enter a custom SSID or select hotspot mode.' });
    return false;
  }
  return true;
}

// The confirmation names exactly what will be sent: refreshes that run while the dialog is open
// (a card pulled out, another one selected in its place) must not change the disk being erased.
async function confirmedOne(ctx: FlowContext, request: StartFlashRequest): Promise<boolean> {
  try {
    return await confirmFlashing({
      imagePath: request.imagePath,
      target: listedTargetLabel(ctx.store.state, request.targetDevice) || request.targetDevice,
      ssid: request.ssid,
    });
  } catch {
    return false;
  }
}

export function showFlashResult(ctx: FlowContext, result: StartFlashResult): void {
  ctx.store.update({
    percent: 100,
    resultDialog: completionDialog(result.hotspotMode === true),
    statusText: 'Flash completed.',
    etaText: '',
    speedText: '',
  });
}

/** `cardNote` says what the failed card now holds, where this page saw it erased. */
export function showFlashFailure(ctx: FlowContext, card: ReflashTarget, errorText: string, cardNote = ''): void {
  const outcome = classifyFlashFailure(errorText, () => ctx.requestReflash({ cards: [card], reflash: true, run: false }));
  ctx.store.update({ statusText: outcome.statusText, resultDialog: outcome.dialog, etaText: '', speedText: '', cardNote });
}

async function flashOne(ctx: FlowContext, request: StartFlashRequest): Promise<void> {
  const { store } = ctx;
  store.update(flashStarting(ctx.onWindows));
  const card = { device: request.targetDevice, identity: request.targetIdentity };
  try {
    showFlashResult(ctx, await commands.startFlash(request));
  } catch (failure) {
    showFlashFailure(ctx, card, failureText(failure) || 'Flashing failed.', ctx.progress.cardErased() ? CARD_ERASED_NOTE : '');
  } finally {
    ctx.progress.resetFlash();
    store.update({ flashing: false, cancelRequested: false, timeLeftText: '', writerWait: false });
  }
}

/** What every Start clears first. */
function beginStart(ctx: FlowContext): void {
  ctx.store.update({
    startAttempted: true,
    errorText: '',
    resultDialog: null,
    etaText: '',
    adminNotice: '',
    cardRows: [],
    cardNote: '',
  });
}

/** The cards to write now, or null with the reason shown when there is none. */
function writable(ctx: FlowContext, plan: StartPlan, cards: readonly ReflashTarget[]): CardsToWrite | null {
  const chosen = cardsToWrite(ctx.store.state, plan, cards);
  if (chosen.targets.length > 0) return chosen;
  ctx.store.update({ errorText: 'Select an SD target before starting.' });
  return null;
}

/**
 * Start for one card or several, first or again: the administrator check, the cards, the Wi-Fi
 * choice, the image, the confirmation (by the plan's rules), then one request for every card.
 * One selected card goes as a flash of that card; a run of several, as one run with a row per card.
 */
export async function runStart(ctx: FlowContext, plan: StartPlan): Promise<void> {
  beginStart(ctx);
  if (!(await readyToFlash(ctx))) return;
  const cards = fixedCards(ctx.store.state, plan);
  if (writable(ctx, plan, cards) === null || !wifiChosen(ctx)) return;
  const imagePath = await prepareImage(ctx);
  if (imagePath === null) return;
  // Taken again: the listing may have changed while the image was downloaded.
  const chosen = writable(ctx, plan, cards);
  if (chosen === null) return;
  const settings = flashSettings(ctx, imagePath);
  if (plan.run) {
    const request = { ...settings, targets: chosen.targets };
    if (chosen.confirm && !(await confirmedCards(ctx, request))) return declined(ctx);
    await flashCards(ctx, request);
    return;
  }
  const [target] = chosen.targets;
  const request: StartFlashRequest = { ...settings, targetDevice: target.device, targetIdentity: target.identity };
  if (chosen.confirm && !(await confirmedOne(ctx, request))) return declined(ctx);
  await flashOne(ctx, request);
}

function declined(ctx: FlowContext): void {
  ctx.store.update({ statusText: 'Flashing canceled.' });
}
