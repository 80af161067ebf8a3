// The start-up reset of remembered choices and the search for an image beside the program.
import { commands } from '../commands';
import { CUSTOM_IMAGE, HOTSPOT, type Preferences } from '../preferences';
import type { PageState } from '../state';
import type { Store } from '../store';

export async function resetIfRequested(store: Store<PageState>, preferences: Preferences): Promise<void> {
  let reset: boolean;
  try {
    reset = (await commands.shouldResetPreferences()) === true;
  } catch {
    return;
  }
  if (!reset) return;
  preferences.forget();
  store.update({
    imagePath: '',
    downloadedVersions: [],
    selectedTarget: '',
    customSsid: '',
    bssid: '',
    wifiSelection: HOTSPOT,
  });
  // Stored even when the selection already was hotspot mode, since forget() removed it.
  preferences.save({ wifiSelection: HOTSPOT });
}

export async function findDefaultImage(store: Store<PageState>): Promise<void> {
  let found: unknown;
  try {
    found = await commands.findDefaultVarnokImagePath();
  } catch {
    return;
  }
  if (typeof found !== 'string' || found.trim() === '') return;
  // A path the user chose while the search ran wins over the default.
  if (store.state.imagePath.trim() !== '') return;
  store.update({ imageSource: CUSTOM_IMAGE, imagePath: found });
}
