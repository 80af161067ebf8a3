// The administrator check at start-up and the elevated relaunch it may ask for.
import { commands } from '../commands';
import { confirmAdministrator } from '../dialogs/native';
import { failureText } from '../host';
import type { PageState } from '../state';
import type { Store } from '../store';

export function startupCheckRuns(userAgent: string): boolean {
  return userAgent.toLowerCase().includes('windows');
}

export async function requestElevatedRelaunch(store: Store<PageState>): Promise<void> {
  store.update({ statusText: 'Requesting administrator privileges from Windows...' });
  try {
    // On success this program ends and an elevated copy starts; an answer means nothing had to be done.
    await commands.relaunchAsAdmin();
  } catch {
    store.update({
      statusText: 'Administrator privileges were not granted.',
      adminNotice: 'Administrator permissions were not granted. Click Start and allow the Windows prompt.',
    });
  }
}

/**
 * Outside Windows nothing restarts: the core can write cards when it runs as root or has its card
 * writer, which asks for the password when a flash starts. Without either, the core's answer says
 * what to install or how to start the program.
 */
export async function explainMissingRights(store: Store<PageState>): Promise<void> {
  let reason = '';
  try {
    await commands.relaunchAsAdmin();
  } catch (failure) {
    reason = failureText(failure);
  }
  store.update({
    statusText: 'Administrator privileges are required to start flashing.',
    adminNotice: reason || 'Administrator permissions are required to flash.',
  });
}

async function check(store: Store<PageState>): Promise<void> {
  let elevated: boolean;
  try {
    elevated = await commands.isFlashElevated();
  } catch {
    return;
  }
  if (elevated) {
    store.update({ adminNotice: '' });
    return;
  }
  let agreed: boolean;
  try {
    agreed = await confirmAdministrator();
  } catch {
    return;
  }
  if (!agreed) {
    store.update({
      statusText: 'Administrator privileges are required to start flashing.',
      adminNotice: 'Administrator permissions are required to flash. Click Start after granting them.',
    });
    return;
  }
  await requestElevatedRelaunch(store);
}

export async function runStartupCheck(store: Store<PageState>, runs: boolean): Promise<void> {
  try {
    if (runs) await check(store);
  } finally {
    store.update({ startupCheckPending: false });
  }
}
