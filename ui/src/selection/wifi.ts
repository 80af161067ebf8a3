// Keeps the network list fresh and reconciles the remembered Wi-Fi choice with what is visible.
import { commands } from '../commands';
import { failureText } from '../host';
import { CUSTOM_SSID, HOTSPOT } from '../preferences';
import type { WifiNetwork, WifiScanNotice, WifiScanResult } from '../records';
import type { PageState, SelectionState } from '../state';
import type { Store } from '../store';

export const WIFI_REFRESH_MS = 5000;

function same(a: number | string | null | undefined, b: number | string | null | undefined): boolean {
  return (a ?? null) === (b ?? null);
}

export function sameNetworks(a: readonly WifiNetwork[], b: readonly WifiNetwork[]): boolean {
  return (
    a.length === b.length &&
    a.every(
      (n, i) =>
        n.ssid === b[i].ssid &&
        same(n.signalDbm, b[i].signalDbm) &&
        same(n.bssid, b[i].bssid) &&
        same(n.bandGhz, b[i].bandGhz),
    )
  );
}

function noticeOf(result: WifiScanResult | null | undefined): WifiScanNotice | null {
  const notice = result?.notice;
  if (!notice || typeof notice.message !== 'string' || notice.message === '') return null;
  return { message: notice.message, settingsLink: typeof notice.settingsLink === 'string' ? notice.settingsLink : null };
}

function sameNotice(a: WifiScanNotice | null, b: WifiScanNotice | null): boolean {
  return a?.message === b?.message && a?.settingsLink === b?.settingsLink;
}

export function bssidOf(networks: readonly WifiNetwork[], ssid: string): string {
  return networks.find((n) => n.ssid === ssid)?.bssid ?? '';
}

type WifiChoice = Pick<SelectionState, 'wifiSelection' | 'customSsid' | 'bssid' | 'firstScanHandled'>;

/** The choice after a successful scan; judged by the selection as it was when the answer arrived. */
export function reconcileWifiChoice(current: WifiChoice, networks: readonly WifiNetwork[]): WifiChoice {
  const taken = current.wifiSelection;
  const next: WifiChoice = {
    wifiSelection: taken,
    customSsid: current.customSsid,
    bssid: current.bssid,
    firstScanHandled: true,
  };
  const sentinel = taken === HOTSPOT || taken === CUSTOM_SSID;
  if (!current.firstScanHandled && sentinel) {
    const custom = current.customSsid.trim();
    if (custom !== '' && networks.some((n) => n.ssid === custom)) next.wifiSelection = custom;
  }
  if (!sentinel) {
    if (networks.some((n) => n.ssid === taken)) {
      next.bssid = bssidOf(networks, taken);
    } else {
      next.bssid = '';
      next.customSsid = taken;
      next.wifiSelection = CUSTOM_SSID;
    }
  }
  return next;
}

export class WifiRefresher {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly store: Store<PageState>) {}

  async refresh(): Promise<void> {
    const { scanning, flashing } = this.store.state;
    if (scanning || flashing) return;
    this.store.update({ scanning: true, errorText: '' });
    try {
      const result = await commands.listWifiNetworks();
      const scanned = Array.isArray(result?.networks) ? result.networks : [];
      const notice = noticeOf(result);
      this.store.update((s) => {
        const networks = sameNetworks(s.networks, scanned) ? s.networks : scanned;
        const wifiNotice = sameNotice(s.wifiNotice, notice) ? s.wifiNotice : notice;
        return { networks, wifiNotice, ...reconcileWifiChoice(s, networks) };
      });
    } catch (failure) {
      this.store.update({ errorText: failureText(failure) || 'Failed to scan Wi-Fi networks.' });
    } finally {
      this.store.update({ scanning: false });
    }
  }

  /**
   * Scans again when the person comes back to the window (it takes the focus, or the page shows
   * again) while the last scan pointed to a settings page: they may just have changed it there.
   * Returns what stops it.
   */
  followReturns(target: Window = window): () => void {
    const cameBack = (): void => {
      if (target.document.visibilityState === 'hidden') return;
      if (this.store.state.wifiNotice?.settingsLink) void this.refresh();
    };
    target.addEventListener('focus', cameBack);
    target.document.addEventListener('visibilitychange', cameBack);
    return () => {
      target.removeEventListener('focus', cameBack);
      target.document.removeEventListener('visibilitychange', cameBack);
    };
  }

  /** Re-armed whenever a scan starts or ends, and whenever flashing starts or ends. */
  rearm(flashing: boolean): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = flashing ? null : setTimeout(() => void this.refresh(), WIFI_REFRESH_MS);
  }
}
