// Values computed from the state whenever it changes.
import { targetLabel } from './format';
import { CUSTOM_IMAGE, CUSTOM_SSID, HOTSPOT } from './preferences';
import type { PageState, SelectionState } from './state';

type WifiChoice = Pick<SelectionState, 'wifiSelection' | 'customSsid'>;

export function effectiveSsid({ wifiSelection, customSsid }: WifiChoice): string {
  if (wifiSelection === HOTSPOT) return '';
  if (wifiSelection === CUSTOM_SSID) return customSsid.trim();
  return wifiSelection;
}

export function isHotspotMode(choice: WifiChoice): boolean {
  return effectiveSsid(choice) === '';
}

/** The label of a listed target, or empty when that device is not listed. */
export function listedTargetLabel(state: Pick<SelectionState, 'targets'>, device: string): string {
  const target = state.targets.find((t) => t.device === device);
  return target ? targetLabel(target) : '';
}

export function selectedTargetLabel(state: Pick<SelectionState, 'targets' | 'selectedTarget'>): string {
  return listedTargetLabel(state, state.selectedTarget);
}

export function showsSavedNetwork(state: Pick<SelectionState, 'wifiSelection' | 'networks'>): boolean {
  const { wifiSelection } = state;
  if (wifiSelection === HOTSPOT || wifiSelection === CUSTOM_SSID) return false;
  return !state.networks.some((network) => network.ssid === wifiSelection);
}

export function missingHint(state: SelectionState): string {
  if (state.versions.length > 0) {
    if (state.imageSource === '') return 'select a Varnok version';
    if (state.imageSource === CUSTOM_IMAGE && state.imagePath.trim() === '') return 'select an image file';
  } else if (state.imagePath.trim() === '') {
    return 'select an image file';
  }
  if (state.selectedTarget === '') return 'select an SD target';
  if (state.wifiSelection === CUSTOM_SSID && effectiveSsid(state) === '') {
    return 'enter a custom SSID or use hotspot mode';
  }
  return '';
}

export function statusLine(
  state: Pick<PageState, 'statusText' | 'speedText' | 'etaText' | 'flashing' | 'downloading' | 'cancelRequested'>,
): string {
  const base = state.statusText || 'Waiting to start...';
  // Once Cancel is pressed the speed and time left describe work that is being stopped.
  const active = (state.flashing || state.downloading) && !state.cancelRequested;
  const extras = active ? [state.speedText, state.etaText].filter((text) => text !== '') : [];
  if (extras.length === 0) return base;
  return `${base} ${extras.join(' \u2013 ')}`;
}
