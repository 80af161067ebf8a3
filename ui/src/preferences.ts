// The user's remembered choices in the web view's local storage. The Wi-Fi password is never stored.

export const PREFERENCE_KEYS = {
  imagePath: 'varnok.lastImagePath',
  imageSource: 'varnok.lastImageSource',
  downloadedVersions: 'varnok.downloadedVersions',
  targetDevice: 'varnok.lastTargetDevice',
  wifiSelection: 'varnok.lastWifiSelectedOption',
  customSsid: 'varnok.lastWifiCustomSsid',
  bssid: 'varnok.lastWifiBssid',
  legacySsid: 'varnok.lastWifiSsid',
} as const;

export const CUSTOM_IMAGE = '__CUSTOM_IMAGE__';
export const HOTSPOT = '__HOTSPOT__';
export const CUSTOM_SSID = '__CUSTOM__';

export type PreferenceStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export interface RememberedChoices {
  imagePath: string;
  imageSource: string;
  downloadedVersions: string[];
  selectedTarget: string;
  wifiSelection: string;
  customSsid: string;
  bssid: string;
}

export class Preferences {
  constructor(private readonly storage: () => PreferenceStorage) {}

  read(key: string): string {
    try {
      return this.storage().getItem(key) ?? '';
    } catch {
      return '';
    }
  }

  /** An empty or blank value removes the key; others are stored exactly as given. */
  write(key: string, value: string): void {
    try {
      if (value.trim() === '') this.storage().removeItem(key);
      else this.storage().setItem(key, value);
    } catch {
      // Storage that cannot be written only loses the choice; the page works on.
    }
  }

  forget(): void {
    for (const key of Object.values(PREFERENCE_KEYS)) {
      try {
        this.storage().removeItem(key);
      } catch {
        // As in write(): nothing to report to the user.
      }
    }
  }

  load(): RememberedChoices {
    const imagePath = this.read(PREFERENCE_KEYS.imagePath);
    const legacySsid = this.read(PREFERENCE_KEYS.legacySsid);
    return {
      imagePath,
      imageSource: this.read(PREFERENCE_KEYS.imageSource) || (imagePath ? CUSTOM_IMAGE : ''),
      downloadedVersions: parseVersionList(this.read(PREFERENCE_KEYS.downloadedVersions)),
      selectedTarget: this.read(PREFERENCE_KEYS.targetDevice),
      wifiSelection: this.read(PREFERENCE_KEYS.wifiSelection) || legacySsid || HOTSPOT,
      customSsid: this.read(PREFERENCE_KEYS.customSsid) || legacySsid,
      bssid: this.read(PREFERENCE_KEYS.bssid),
    };
  }

  /** Writes every remembered value; the page calls it once after load and then per changed value. */
  save(choices: Partial<RememberedChoices>): void {
    const writers: { [K in keyof RememberedChoices]: (value: RememberedChoices[K]) => void } = {
      imagePath: (v) => this.write(PREFERENCE_KEYS.imagePath, v),
      imageSource: (v) => this.write(PREFERENCE_KEYS.imageSource, v),
      downloadedVersions: (v) => this.write(PREFERENCE_KEYS.downloadedVersions, formatVersionList(v)),
      selectedTarget: (v) => this.write(PREFERENCE_KEYS.targetDevice, v),
      wifiSelection: (v) => this.write(PREFERENCE_KEYS.wifiSelection, v),
      customSsid: (v) => this.write(PREFERENCE_KEYS.customSsid, v.trim()),
      bssid: (v) => this.write(PREFERENCE_KEYS.bssid, v.trim()),
    };
    for (const key of Object.keys(choices) as (keyof RememberedChoices)[]) {
      (writers[key] as (value: unknown) => void)(choices[key]);
    }
  }
}

export function parseVersionList(stored: string): string[] {
  return stored
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

/** Sorted by UTF-16 code units, so the stored text does not depend on the locale. */
export function formatVersionList(versions: readonly string[]): string {
  return [...versions].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).join(',');
}

/** The web view's local storage, looked up at each use so a broken storage fails inside the guards. */
export const browserStorage = (): PreferenceStorage => window.localStorage;
