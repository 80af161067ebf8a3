// The host's own dialogs: administrator consent, erase confirmation and the image file chooser.
import { host } from '../host';

export function confirmAdministrator(): Promise<boolean> {
  return host.confirm('Flashing an SD card on Windows requires administrator permissions.', {
    title: 'Administrator permissions required',
    kind: 'warning',
    okLabel: 'Continue',
    cancelLabel: 'Cancel',
  });
}

export interface FlashingSummary {
  imagePath: string;
  target: string;
  ssid: string;
}

export function flashingMessage({ imagePath, target, ssid }: FlashingSummary): string {
  const wifiLine = ssid === '' ? 'Wi-Fi mode: Hotspot (you will connect to "varnok").' : `Wi-Fi SSID: ${ssid}`;
  return [
    `Image: ${imagePath}`,
    `Target: ${target}`,
    wifiLine,
    '',
    'This operation will erase all data on the selected SD card. Continue?',
  ].join('\n');
}

export function confirmFlashing(summary: FlashingSummary): Promise<boolean> {
  return host.confirm(flashingMessage(summary), {
    title: 'Confirm flashing',
    kind: 'warning',
    okLabel: 'Start flashing',
    cancelLabel: 'Cancel',
  });
}

export async function chooseImageFile(): Promise<string | null> {
  const chosen = await host.openFile({
    multiple: false,
    filters: [{ name: 'Varnok image', extensions: ['img', 'gz', 'zip', 'xz', 'zst'] }],
  });
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}
