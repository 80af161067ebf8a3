// Why the Wi-Fi list is empty or short, as the scan said, with the settings page that lifts it.
import type { WifiScanNotice as Notice } from '../records';

interface WifiScanNoticeProps {
  notice: Notice;
  onOpenSettings: (link: string) => void;
}

export function WifiScanNotice({ notice, onOpenSettings }: WifiScanNoticeProps) {
  const link = notice.settingsLink;
  return (
    <div id="wifi-notice" class="wifi-notice" role="status">
      <p class="notice warning-text">{notice.message}</p>
      {link && (
        <button type="button" class="open-settings" onClick={() => onOpenSettings(link)}>
          Open settings
        </button>
      )}
    </div>
  );
}
