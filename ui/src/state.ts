// Everything the page keeps: the selection of panels 01-03 and the activity of panel 04.
import type { StartPlan } from './flow/startPlan';
import type { RememberedChoices } from './preferences';
import type { FlashTarget, RemoteVersion, WifiNetwork, WifiScanNotice } from './records';

export interface ResultDialogRecord {
  title: string;
  /** What happened in plain words and what to do next, read before the message. */
  lead?: string;
  message: string;
  /** Said after the message: what the person may do now. */
  note?: string;
  details?: string;
  tone?: 'success' | 'warning';
  primaryActionLabel?: string;
  onPrimaryAction?: () => void;
}

/** The "why is my card not listed?" dialog: the diagnosis text, or what became of asking for it. */
export interface DiagnosisDialogState {
  text: string;
  loading: boolean;
}

export interface CredentialsDialogState {
  open: boolean;
  versionName: string;
  // Where the download, and with it the credentials, will go.
  url: string;
  username: string;
  password: string;
  passwordShown: boolean;
}

export interface SelectionState {
  imagePath: string;
  imageSource: string;
  versions: readonly RemoteVersion[];
  downloadedVersions: readonly string[];
  resumableVersions: readonly string[];
  catalogueLoading: boolean;
  catalogueFailed: boolean;
  catalogueLoadedOnce: boolean;

  targets: readonly FlashTarget[];
  selectedTarget: string;
  targetScanError: string;
  /** Cards ticked to be written with the selected one, as the user saw them listed. */
  extraTargets: readonly ReflashTarget[];

  networks: readonly WifiNetwork[];
  wifiSelection: string;
  customSsid: string;
  bssid: string;
  wifiPassword: string;
  wifiPasswordShown: boolean;
  scanning: boolean;
  firstScanHandled: boolean;
  /** Why the last scan listed fewer networks than are around; null when it said nothing. */
  wifiNotice: WifiScanNotice | null;
}

/** The card of a failed attempt, by its name and by the identity the attempt was sent with. */
export interface ReflashTarget {
  device: string;
  identity: string | null;
}

/** One card's line while several are written, and how it ended. */
export interface CardRow {
  device: string;
  label: string;
  percent: number;
  step: FlashStep | null;
  statusText: string;
  speedText: string;
  etaText: string;
  /** The time the card's whole flash still needs; null while unknown. */
  secondsLeft: number | null;
  /** Set once the card has ended. */
  outcome: 'done' | 'failed' | null;
  error: string;
  /** The failed card was erased: it holds no usable system. */
  erased: boolean;
}

/** Which pass of the flash job runs, of how many, as the user is told beside the progress bar. */
export interface FlashStep {
  label: string;
  index: number;
  count: number;
}

export interface ActivityState {
  startupCheckPending: boolean;
  adminNotice: string;
  flashing: boolean;
  downloading: boolean;
  cancelRequested: boolean;
  startAttempted: boolean;
  /** A Start is checking, asking or preparing: Start is disabled until it ends. */
  starting: boolean;
  /** The re-flash of failed cards that was asked for; null when none is. */
  reflash: StartPlan | null;
  /** One row per card of the running or last run of several cards; empty for one card. */
  cardRows: readonly CardRow[];
  percent: number;
  statusText: string;
  speedText: string;
  etaText: string;
  errorText: string;
  /**
   * A flash was asked for and nothing of it has come back yet: where the core gets the rights when
   * it writes (Linux), the system may be asking for the administrator password meanwhile.
   */
  writerWait: boolean;
  /** The pass of the running flash; null before its first event. */
  flashStep: FlashStep | null;
  /** Time left for the whole running flash, shown beside its step; empty while unknown. */
  timeLeftText: string;
  /** What a failed or canceled flash left on the card, shown beside the status; empty when nothing to say. */
  cardNote: string;
  /** What the screen reader was last told: phases, passes and outcomes, never single percents. */
  announcement: string;
  resultDialog: ResultDialogRecord | null;
  credentials: CredentialsDialogState;
  diagnosis: DiagnosisDialogState | null;
}

export type PageState = SelectionState & ActivityState;

export const CLOSED_CREDENTIALS: CredentialsDialogState = {
  open: false,
  versionName: '',
  url: '',
  username: '',
  password: '',
  passwordShown: false,
};

export function initialState(remembered: RememberedChoices, startupCheckRuns: boolean): PageState {
  return {
    imagePath: remembered.imagePath,
    imageSource: remembered.imageSource,
    versions: [],
    downloadedVersions: remembered.downloadedVersions,
    resumableVersions: [],
    catalogueLoading: false,
    catalogueFailed: false,
    catalogueLoadedOnce: false,
    targets: [],
    selectedTarget: remembered.selectedTarget,
    targetScanError: '',
    extraTargets: [],
    networks: [],
    wifiSelection: remembered.wifiSelection,
    customSsid: remembered.customSsid,
    bssid: remembered.bssid,
    wifiPassword: '',
    wifiPasswordShown: false,
    scanning: false,
    firstScanHandled: false,
    wifiNotice: null,

    startupCheckPending: startupCheckRuns,
    adminNotice: '',
    flashing: false,
    downloading: false,
    cancelRequested: false,
    startAttempted: false,
    starting: false,
    reflash: null,
    cardRows: [],
    percent: 0,
    statusText: '',
    speedText: '',
    etaText: '',
    errorText: '',
    writerWait: false,
    flashStep: null,
    timeLeftText: '',
    cardNote: '',
    announcement: '',
    resultDialog: null,
    credentials: CLOSED_CREDENTIALS,
    diagnosis: null,
  };
}
