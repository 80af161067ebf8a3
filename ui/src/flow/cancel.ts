// The Cancel button: asks the core to stop the running download or flash.
import { commands } from '../commands';
import type { PageState } from '../state';
import type { Store } from '../store';

export async function requestCancel(store: Store<PageState>): Promise<void> {
  const { downloading, flashing, cancelRequested } = store.state;
  if (downloading) {
    // The button stays enabled (each click asks again); the speed and time left go at once.
    store.update({ cancelRequested: true, statusText: 'Cancel requested...' });
    try {
      await commands.cancelDownload();
    } catch {
      store.update({ statusText: 'Cancel request failed.' });
    }
  } else if (flashing && !cancelRequested) {
    store.update({ cancelRequested: true, statusText: 'Cancel requested...' });
    try {
      await commands.cancelFlash();
    } catch {
      store.update({ cancelRequested: false, statusText: 'Cancel request failed.' });
    }
  }
}
