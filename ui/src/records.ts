// The records that cross the bridge, as the core writes them.

export type StorageKind = 'sdCard' | 'likelySdCard' | 'mmcCard' | 'usbStorage' | 'otherStorage';

export interface FlashTarget {
  device: string;
  displayName: string;
  sizeBytes: number;
  storageKind: StorageKind;
  /** Names the medium, not its slot: another card under the same `device` has another identity. */
  identity: string;
  /** A card or stick, not a disk built into the machine: only these are written several at once. */
  removable?: boolean;
}

export interface StartFlashRequest {
  imagePath: string;
  targetDevice: string;
  ssid: string;
  password: string;
  bssid: string | null;
  /** The identity of the card the user confirmed; the core refuses a card that shows another. */
  targetIdentity: string | null;
}

export interface StartFlashResult {
  wifiFilePath: string | null;
  hotspotMode: boolean;
}

/** The outcome of a flash whose page was lost while it ran (its web view process ended). */
export interface KeptFlashOutcome {
  targetDevice: string;
  targetIdentity: string | null;
  result: StartFlashResult | null;
  error: string | null;
}

export interface FlashCardTarget {
  device: string;
  identity: string | null;
}

export interface StartFlashCardsRequest {
  imagePath: string;
  targets: FlashCardTarget[];
  ssid: string;
  password: string;
  bssid: string | null;
}

export interface FlashCardOutcome {
  device: string;
  ok: boolean;
  error: string | null;
  wifiConfigPath: string | null;
}

export interface StartFlashCardsResult {
  cards: FlashCardOutcome[];
}

/** One card of a run of several has ended, sent while the others may still run. */
export interface FlashCardEndedEvent extends FlashCardOutcome {
  /** Whatever the card held is gone, also when it failed. */
  erased: boolean;
}

/** The outcome of a run of several cards whose page was lost while it ran. */
export interface KeptCardsOutcome {
  targets: FlashCardTarget[];
  result: StartFlashCardsResult | null;
  error: string | null;
}

export type KeptOutcome = KeptFlashOutcome | KeptCardsOutcome;

export interface FlashProgressEvent {
  phase: string;
  message: string;
  bytesWritten: number;
  totalBytes: number;
  percent: number;
  /** The card the event belongs to, in a run of several cards; absent for the image's own events. */
  device?: string;
}

export interface WifiNetwork {
  ssid: string;
  signalDbm?: number | null;
  bssid?: string | null;
  bandGhz?: number | null;
}

/** Why a scan lists fewer networks than are around, where the system says so. */
export interface WifiScanNotice {
  message: string;
  /** The system settings page that lifts the limit, opened through the host; null where none helps. */
  settingsLink: string | null;
}

export interface WifiScanResult {
  networks: WifiNetwork[];
  connectedSsid?: string | null;
  notice?: WifiScanNotice | null;
}

export interface RemoteVersion {
  versionName: string;
  url: string;
  requiresAuth: boolean;
}

export interface CachedVarnokVersions {
  downloadedVersions: string[];
  resumableVersions: string[];
}

export interface BasicAuthConfig {
  username: string;
  password: string;
}

export interface DownloadVersionRequest {
  versionName: string;
  url: string;
  auth?: BasicAuthConfig;
}

export interface DownloadVersionResult {
  imagePath: string;
  alreadyDownloaded: boolean;
}

export interface DownloadProgressEvent {
  message: string;
  bytesReceived: number;
  totalBytes: number;
  percent: number;
}
