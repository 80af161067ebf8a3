// The Start button: checks, image, confirmation, flash and its outcome.
import { commands } from '../commands';
import { confirmFlashing } from '../dialogs/native';
import {
  completionDialog,
  flashingFailedDialog,
  imageValidationDialog,
  verificationDialog,
} from '../dialogs/resultDialogs';
import { effectiveSsid, listedTargetLabel } from '../derive';
import { failureText } from '../host';
import { CUSTOM_SSID, HOTSPOT } from '../preferences';
import type { StartFlashRequest, StartFlashResult } from '../records';
import type { PageState, ReflashTarget, ResultDialogRecord } from '../state';
import type { FlowContext } from './context';
import { prepareImage } from './prepareImage';
import { CARD_ERASED_NOTE } from './progress';
import { explainMissingRights, requestElevatedRelaunch } from './startupCheck';

export const FLASH_CANCELED = 'Flashing canceled by user.';

interface FailureOutcome {
  statusText: string;
  dialog: ResultDialogRecord | null;
}

// The core's card writer on Linux could not get the rights (password dialog dismissed, not
// authorised, no authentication agent); the text says which.
const CARD_WRITER_REFUSED = 'Failed to run `pkexec (write cards)`:';

export function classifyFlashFailure(errorText: string, reflash: () => void): FailureOutcome {
  if (errorText === FLASH_CANCELED) return { statusText: 'Flashing canceled.', dialog: null };
  if (errorText.startsWith(CARD_WRITER_REFUSED)) {
    return { statusText: 'Administrator privileges were not granted.', dialog: flashingFailedDialog(errorText) };
  }
  if (
    errorText.includes('Image integrity check failed:') ||
    errorText.includes('image filename must match `varnok-<version>-<16 hex hash>.img`')
  ) {
    return { statusText: 'Image validation failed.', dialog: imageValidationDialog(errorText) };
  }
  if (errorText.startsWith('Verification failed:')) {
    return { statusText: 'Verification failed.', dialog: verificationDialog(errorText, reflash) };
  }
  return { statusText: 'Flashing failed.', dialog: flashingFailedDialog(errorText) };
}

/** The image and Wi-Fi fields every flash request carries. */
export function flashSettings(ctx: FlowContext, imagePath: string) {
  const s = ctx.store.state;
  const fixedBssid = s.wifiSelection === HOTSPOT || s.wifiSelection === CUSTOM_SSID;
  return {
    imagePath,
    ssid: effectiveSsid(s),
    password: s.wifiPassword,
    bssid: fixedBssid ? null : s.bssid.trim() || null,
  };
}

function flashRequest(
  ctx: FlowContext,
  imagePath: string,
  targetDevice: string,
  targetIdentity: string | null,
): StartFlashRequest {
  const { ssid, password, bssid } = flashSettings(ctx, imagePath);
  return { imagePath, targetDevice, ssid, password, bssid, targetIdentity };
}

function listedIdentity(state: PageState, device: string): string | null {
  return state.targets.find((t) => t.device === device)?.identity ?? null;
}

/** The administrator checks that end Start early; true when Start may go on. */
export async function readyToFlash(ctx: FlowContext): Promise<boolean> {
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
export function wifiChosen(ctx: FlowContext): boolean {
  const s = ctx.store.state;
  if (s.wifiSelection === CUSTOM_SSID && effectiveSsid(s) === '') {
    ctx.store.update({ errorText: 'Enter a custom SSID or select hotspot mode.' });
    return false;
  }
  return true;
}

/**
 * Checks that end Start early; yields the disk to write, or null when Start stops. A re-flash writes
 * the disk of the failed attempt, never whatever the refresh selected while the result dialog was open.
 */
async function preflight(ctx: FlowContext, reflashOf: string | null): Promise<string | null> {
  const { store } = ctx;
  if (!(await readyToFlash(ctx))) return null;
  const s = store.state;
  const targetDevice = reflashOf ?? s.selectedTarget;
  const available = reflashOf === null ? targetDevice !== '' : s.targets.some((t) => t.device === reflashOf);
  if (!available) {
    store.update({ errorText: 'Select an SD target before starting.' });
    return null;
  }
  if (!wifiChosen(ctx)) return null;
  return targetDevice;
}

// The confirmation names exactly what will be sent: refreshes that run while the dialog is open
// (a card pulled out, another one selected in its place) must not change the disk being erased.
async function confirmed(ctx: FlowContext, request: StartFlashRequest): Promise<boolean> {
  let agreed: boolean;
  try {
    agreed = await confirmFlashing({
      imagePath: request.imagePath,
      target: listedTargetLabel(ctx.store.state, request.targetDevice) || request.targetDevice,
      ssid: request.ssid,
    });
  } catch {
    return false;
  }
  if (!agreed) ctx.store.update({ statusText: 'Flashing canceled.' });
  return agreed;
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
  const outcome = classifyFlashFailure(errorText, () => ctx.requestReflash(card));
  ctx.store.update({ statusText: outcome.statusText, resultDialog: outcome.dialog, etaText: '', speedText: '', cardNote });
}

/** What the page shows as any flash starts: nothing of the pass, step or card of the previous one. */
export const FLASH_STARTING = {
  flashing: true,
  cancelRequested: false,
  percent: 0,
  statusText: 'Starting flash...',
  speedText: '',
  flashStep: null,
  timeLeftText: '',
  cardNote: '',
} as const satisfies Partial<PageState>;

async function flash(ctx: FlowContext, request: StartFlashRequest): Promise<void> {
  const { store } = ctx;
  store.update(FLASH_STARTING);
  const card = { device: request.targetDevice, identity: request.targetIdentity };
  try {
    showFlashResult(ctx, await commands.startFlash(request));
  } catch (failure) {
    showFlashFailure(ctx, card, failureText(failure) || 'Flashing failed.', ctx.progress.cardErased() ? CARD_ERASED_NOTE : '');
  } finally {
    ctx.progress.resetFlash();
    store.update({ flashing: false, cancelRequested: false, timeLeftText: '' });
  }
}

/**
 * Start, or with `reflashOf` the re-flash of that card after a failed verification. A re-flash skips
 * the confirmation only while the selection still names the card it writes and the listing still
 * shows the same medium there; it then sends the failed attempt's identity, so that a card swapped
 * since is refused by the core. Otherwise the confirmation names the listed card, and the request
 * carries the identity of that record.
 */
/** What every Start clears first. */
export function beginStart(ctx: FlowContext): void {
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

export async function runStart(ctx: FlowContext, options: { reflashOf: ReflashTarget | null }): Promise<void> {
  beginStart(ctx);
  const { reflashOf } = options;
  const targetDevice = await preflight(ctx, reflashOf?.device ?? null);
  if (targetDevice === null) return;
  const imagePath = await prepareImage(ctx);
  if (imagePath === null) return;
  const s = ctx.store.state;
  const listed = listedIdentity(s, targetDevice);
  // A card the system names in no lasting way (an empty identity) is never taken for the same card.
  const sameCard =
    reflashOf !== null && s.selectedTarget === targetDevice && !!listed && listed === reflashOf.identity;
  const request = flashRequest(ctx, imagePath, targetDevice, sameCard ? reflashOf.identity : listed);
  if (!sameCard && !(await confirmed(ctx, request))) return;
  await flash(ctx, request);
}
