// Panel 03: a scanned network, a custom SSID or hotspot mode, and the network password.
import { memo } from 'preact/compat';
import { networkLabel } from '../format';
import { CUSTOM_SSID, HOTSPOT } from '../preferences';
import type { WifiNetwork, WifiScanNotice as Notice } from '../records';
import { noteRender } from '../renderProbe';
import { Panel } from './Panel';
import { PasswordInput } from './PasswordInput';
import { WifiScanNotice } from './WifiScanNotice';

interface WifiPanelProps {
  networks: readonly WifiNetwork[];
  wifiSelection: string;
  showSavedNetwork: boolean;
  hotspotMode: boolean;
  customSsid: string;
  wifiPassword: string;
  wifiPasswordShown: boolean;
  scanning: boolean;
  notice: Notice | null;
  isFlashing: boolean;
  onWifiChange: (value: string) => void;
  onCustomSsidInput: (value: string) => void;
  onPasswordInput: (value: string) => void;
  onTogglePasswordShown: () => void;
  onOpenSettings: (link: string) => void;
}

export const WifiPanel = memo(function WifiPanel(props: WifiPanelProps) {
  noteRender('WifiPanel');
  const dotLabel = props.scanning ? 'Refreshing Wi-Fi list' : 'Wi-Fi list idle';
  return (
    <Panel step="03" title="Wi-Fi configuration">
      <p class="note">
        Choose Wi-Fi, or use the <span class="note-strong">varnok</span> hotspot after first boot.
      </p>
      <div class="select-wrap with-dot">
        <select
          id="wifi"
          aria-label="Wi-Fi network"
          value={props.wifiSelection}
          disabled={props.scanning || props.isFlashing}
          onChange={(e) => props.onWifiChange(e.currentTarget.value)}
        >
          <option value={HOTSPOT}>Hotspot mode (no Wi-Fi config)</option>
          {props.showSavedNetwork && <option value={props.wifiSelection}>{`${props.wifiSelection} (saved)`}</option>}
          {props.networks.map((n, index) => (
            <option key={`${index}:${n.ssid}`} value={n.ssid}>
              {networkLabel(n)}
            </option>
          ))}
          <option value={CUSTOM_SSID}>Custom SSID...</option>
        </select>
        <span
          class={props.scanning ? 'refresh-dot scanning' : 'refresh-dot'}
          role="img"
          title={dotLabel}
          aria-label={dotLabel}
        />
      </div>
      {props.notice && <WifiScanNotice notice={props.notice} onOpenSettings={props.onOpenSettings} />}
      <div class="field-grid">
        {props.wifiSelection === CUSTOM_SSID && (
          <label class="field">
            <span class="field-label">Custom SSID</span>
            <input
              id="custom-ssid"
              type="text"
              value={props.customSsid}
              placeholder="Wi-Fi network name"
              disabled={props.isFlashing}
              onInput={(e) => props.onCustomSsidInput(e.currentTarget.value)}
            />
          </label>
        )}
        <div class="field">
          <label class="field-label" for="wifi-password">
            Password
          </label>
          <PasswordInput
            id="wifi-password"
            value={props.hotspotMode ? '' : props.wifiPassword}
            placeholder={props.hotspotMode ? 'Not needed in hotspot mode' : 'Wi-Fi password'}
            autocomplete="off"
            disabled={props.hotspotMode || props.isFlashing}
            shown={props.wifiPasswordShown}
            onInput={props.onPasswordInput}
            onToggleShown={props.onTogglePasswordShown}
          />
        </div>
      </div>
    </Panel>
  );
});
