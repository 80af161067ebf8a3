// The page's controller: owns the state, starts the background work and answers the controls.
import { commands } from './commands';
import { CredentialsPrompt } from './dialogs/credentials';
import { announcementFor } from './flow/announcements';
import { chooseImageFile } from './dialogs/native';
import { requestCancel } from './flow/cancel';
import type { FlowContext } from './flow/context';
import { CardProgress, runPercent, runSecondsLeft, runStatus, withCardEnded } from './flow/cardProgress';
import { cardAnnouncement } from './flow/cardAnnouncements';
import { ProgressTracker, timeLeftText } from './flow/progress';
import { showKeptFlashOutcome } from './flow/keptOutcome';
import { runStart } from './flow/start';
import type { StartPlan } from './flow/startPlan';
import { runStartupCheck, startupCheckRuns } from './flow/startupCheck';
import { fitWindowToForm } from './flow/windowFit';
import { failureText, host } from './host';
import {
  CUSTOM_IMAGE,
  CUSTOM_SSID,
  HOTSPOT,
  Preferences,
  formatVersionList,
  type PreferenceStorage,
  type RememberedChoices,
} from './preferences';
import type { DownloadProgressEvent, FlashCardEndedEvent, FlashProgressEvent } from './records';
import { Catalogue } from './selection/catalogue';
import { chosenCards, keptExtras, toggledExtras } from './selection/cardChoice';
import { findDefaultImage, resetIfRequested } from './selection/imageDefaults';
import { TargetRefresher } from './selection/targets';
import { WifiRefresher, bssidOf } from './selection/wifi';
import { initialState, type PageState } from './state';
import { Store } from './store';

const TITLE = 'Varnok Flasher';

function rememberedOf(state: PageState): RememberedChoices {
  const { imagePath, imageSource, selectedTarget, wifiSelection, customSsid, bssid } = state;
  return {
    imagePath,
    imageSource,
    downloadedVersions: [...state.downloadedVersions],
    selectedTarget,
    wifiSelection,
    customSsid,
    bssid,
  };
}

function changedChoices(previous: PageState, next: PageState): Partial<RememberedChoices> {
  const before = rememberedOf(previous);
  const after = rememberedOf(next);
  const changed: Partial<RememberedChoices> = {};
  for (const key of Object.keys(after) as (keyof RememberedChoices)[]) {
    const differs =
      key === 'downloadedVersions'
        ? formatVersionList(before.downloadedVersions) !== formatVersionList(after.downloadedVersions)
        : before[key] !== after[key];
    if (differs) (changed as Record<string, unknown>)[key] = after[key];
  }
  return changed;
}

export interface PageOptions {
  storage: () => PreferenceStorage;
  userAgent: string;
  now: () => number;
}

export class Page {
  readonly store: Store<PageState>;
  readonly credentials: CredentialsPrompt;
  private readonly preferences: Preferences;
  private readonly progress: ProgressTracker;
  private readonly cardProgress: CardProgress;
  private readonly targets: TargetRefresher;
  private readonly wifi: WifiRefresher;
  private readonly catalogue: Catalogue;
  private readonly checksAdministrator: boolean;
  private startRunning = false;
  private readonly unlisteners: Array<() => void> = [];

  constructor(options: PageOptions) {
    this.preferences = new Preferences(options.storage);
    this.checksAdministrator = startupCheckRuns(options.userAgent);
    this.store = new Store(initialState(this.preferences.load(), this.checksAdministrator));
    this.credentials = new CredentialsPrompt(this.store);
    this.progress = new ProgressTracker(options.now);
    this.cardProgress = new CardProgress(options.now);
    this.targets = new TargetRefresher(this.store);
    this.wifi = new WifiRefresher(this.store);
    this.catalogue = new Catalogue(this.store);
    // Values taken from fallback keys are stored under their own keys at once.
    this.preferences.save(rememberedOf(this.store.state));
    this.store.subscribe((previous, next) => this.preferences.save(changedChoices(previous, next)));
    this.store.subscribe((previous, next) => this.react(previous, next));
    this.store.subscribe((previous, next) => this.announce(previous, next));
  }

  /** Everything that starts once the form is on screen; the requests run side by side. */
  begin(form: () => Element | null): void {
    void resetIfRequested(this.store, this.preferences);
    void this.showVersion();
    const listed = this.targets.refresh();
    this.targets.follow(false);
    void this.wifi.refresh();
    this.unlisteners.push(this.wifi.followReturns());
    if (this.store.state.imagePath.trim() === '') void findDefaultImage(this.store);
    void this.catalogue.load();
    void runStartupCheck(this.store, this.checksAdministrator).then(() => fitWindowToForm(form));
    void this.listen();
    void showKeptFlashOutcome(this.flowContext(), listed);
  }

  dispose(): void {
    this.store.close();
    this.targets.follow(true);
    this.wifi.rearm(true);
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
  }

  readonly start = (): void => {
    const cards = chosenCards(this.store.state);
    void this.runStart({ cards, reflash: false, run: cards !== null });
  };

  readonly cancel = (): void => void requestCancel(this.store);

  readonly chooseImageSource = (value: string): void => {
    this.store.update({ imageSource: value });
    if (value === CUSTOM_IMAGE) this.browseImage();
  };

  readonly retryCatalogue = (): void => void this.catalogue.retry();

  readonly browseImage = (): void => {
    chooseImageFile().then(
      (path) => {
        if (path !== null) this.store.update({ imageSource: CUSTOM_IMAGE, imagePath: path });
      },
      () => undefined,
    );
  };

  readonly chooseTarget = (device: string): void =>
    this.store.update((s) => ({ selectedTarget: device, extraTargets: keptExtras(s.targets, device, s.extraTargets) }));

  readonly toggleExtraTarget = (device: string): void =>
    this.store.update((s) => ({ extraTargets: toggledExtras(s, device) }));

  readonly chooseWifi = (value: string): void => {
    const sentinel = value === HOTSPOT || value === CUSTOM_SSID;
    this.store.update((s) => ({ wifiSelection: value, bssid: sentinel ? '' : bssidOf(s.networks, value) }));
  };

  readonly setCustomSsid = (customSsid: string): void => this.store.update({ customSsid });

  readonly setWifiPassword = (wifiPassword: string): void => this.store.update({ wifiPassword });

  readonly toggleWifiPasswordShown = (): void =>
    this.store.update((s) => ({ wifiPasswordShown: !s.wifiPasswordShown }));

  readonly closeResultDialog = (): void => this.store.update({ resultDialog: null });

  readonly openSettings = (link: string): void => {
    host.openLink(link).catch((failure) => {
      this.store.update({ errorText: failureText(failure) || 'The settings could not be opened.' });
    });
  };

  readonly explainTargets = (): void => {
    this.store.update({ diagnosis: { text: '', loading: true } });
    commands.diagnoseFlashTargets().then(
      (text) => this.store.update({ diagnosis: { text, loading: false } }),
      (failure) => {
        const why = failureText(failure) || 'The disks could not be examined.';
        this.store.update({ diagnosis: { text: why, loading: false } });
      },
    );
  };

  readonly closeDiagnosis = (): void => this.store.update({ diagnosis: null });

  private flowContext(): FlowContext {
    return {
      store: this.store,
      progress: this.progress,
      cardProgress: this.cardProgress,
      credentials: this.credentials,
      requestReflash: (plan) => this.store.update({ resultDialog: null, reflash: plan }),
      onWindows: this.checksAdministrator,
    };
  }

  // A second Start while one still runs (a double click during the administrator check) is ignored,
  // so two flashes can never be sent to the same card.
  private async runStart(plan: StartPlan): Promise<void> {
    if (this.startRunning) return;
    this.startRunning = true;
    this.store.update({ starting: true });
    try {
      await runStart(this.flowContext(), plan);
    } finally {
      this.startRunning = false;
      this.store.update({ starting: false });
      this.reflashWhenIdle();
    }
  }

  private reflashWhenIdle(): void {
    const { reflash, flashing } = this.store.state;
    if (flashing || this.startRunning || reflash === null) return;
    this.store.update({ reflash: null });
    void this.runStart(reflash);
  }

  private react(previous: PageState, next: PageState): void {
    if (previous.flashing !== next.flashing) this.targets.follow(next.flashing);
    if (previous.flashing !== next.flashing || previous.scanning !== next.scanning) this.wifi.rearm(next.flashing);
    if (previous.imagePath.trim() !== '' && next.imagePath.trim() === '') void findDefaultImage(this.store);
    if (next.reflash !== null && previous.reflash === null) this.reflashWhenIdle();
  }

  private announce(previous: PageState, next: PageState): void {
    const text = cardAnnouncement(previous, next) ?? announcementFor(previous, next);
    if (text !== null) this.store.update({ announcement: text });
  }

  // A run of several cards moves its rows and the whole run's bar; one card moves the panel itself.
  private onFlashProgress(event: FlashProgressEvent): void {
    const { cardRows, flashing, writerWait } = this.store.state;
    // The flash has come back: any password the system asked for was given.
    if (writerWait) this.store.update({ writerWait: false });
    if (cardRows.length === 0) {
      const { secondsLeft: _, ...display } = this.progress.onFlashProgress(event);
      this.store.update(display);
      return;
    }
    if (!flashing) return;
    this.showRun(this.cardProgress.onFlashProgress(cardRows, event));
  }

  // The run's bar, status line and time left follow its cards; the bar never goes back.
  private showRun(rows: PageState['cardRows']): void {
    this.store.update((s) => ({
      cardRows: rows,
      percent: Math.max(s.percent, runPercent(rows)),
      statusText: s.cancelRequested ? s.statusText : runStatus(rows) || s.statusText,
      timeLeftText: timeLeftText(runSecondsLeft(rows)),
    }));
  }

  // A card that ended while the others go on shows its end in its row at once.
  private onFlashCardEnded(event: FlashCardEndedEvent): void {
    const { cardRows, flashing } = this.store.state;
    if (!flashing || !cardRows.some((row) => row.device === event.device)) return;
    this.showRun(withCardEnded(cardRows, event));
  }

  private async showVersion(): Promise<void> {
    try {
      const version = await host.appVersion();
      const title = `${TITLE} v${version}`;
      document.title = title;
      host.setTitle(title).catch(() => undefined);
    } catch {
      document.title = TITLE;
    }
  }

  private async listen(): Promise<void> {
    const subscriptions: Array<Promise<() => void>> = [
      host.listen<FlashProgressEvent>('flash-progress', (event) => this.onFlashProgress(event)),
      host.listen<FlashCardEndedEvent>('flash-card-ended', (event) => this.onFlashCardEnded(event)),
      host.listen<DownloadProgressEvent>('download-progress', (event) =>
        this.store.update(this.progress.onDownloadProgress(event)),
      ),
    ];
    for (const subscription of subscriptions) {
      try {
        this.unlisteners.push(await subscription);
      } catch (error) {
        console.warn('Could not subscribe to progress events:', error);
      }
    }
  }
}
