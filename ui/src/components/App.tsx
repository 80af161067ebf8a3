// The whole page: the start-up screen while the administrator check runs, then the form.
import { isHotspotMode, missingHint, selectedTargetLabel, showsSavedNetwork, statusLine } from '../derive';
import type { Page } from '../page';
import { runHasFailure, runSummary } from '../flow/cardProgress';
import { useCoveredForm } from './useCoveredForm';
import { useStoreState } from './useStoreState';
import { useRef } from 'preact/hooks';
import { CardRows } from './CardRows';
import { CredentialsDialog } from './CredentialsDialog';
import { DiagnosisDialog } from './DiagnosisDialog';
import { FlashPanel } from './FlashPanel';
import { Header } from './Header';
import { ImagePanel } from './ImagePanel';
import { ResultDialog } from './ResultDialog';
import { StartupScreen } from './StartupScreen';
import { TargetPanel } from './TargetPanel';
import { WifiPanel } from './WifiPanel';

export function App({ page }: { page: Page }) {
  const s = useStoreState(page.store);
  const form = useRef<HTMLElement>(null);
  // Behind an open page dialog the form can be neither reached nor read.
  const covered = s.resultDialog !== null || s.credentials.open || s.diagnosis !== null;
  useCoveredForm(form, covered);

  if (s.startupCheckPending) return <StartupScreen statusText={s.statusText} />;

  return (
    <div class="app-shell">
      <Header inert={covered} />
      <main class="form-grid" ref={form}>
        <ImagePanel
          imagePath={s.imagePath}
          imageSource={s.imageSource}
          versions={s.versions}
          downloadedVersions={s.downloadedVersions}
          resumableVersions={s.resumableVersions}
          catalogueLoading={s.catalogueLoading}
          catalogueFailed={s.catalogueFailed}
          catalogueLoadedOnce={s.catalogueLoadedOnce}
          isFlashing={s.flashing}
          isDownloading={s.downloading}
          onSourceChange={page.chooseImageSource}
          onBrowse={page.browseImage}
          onRetryCatalogue={page.retryCatalogue}
        />
        <TargetPanel
          targets={s.targets}
          selectedTarget={s.selectedTarget}
          selectedTargetLabel={selectedTargetLabel(s)}
          targetScanError={s.targetScanError}
          isFlashing={s.flashing}
          onTargetChange={page.chooseTarget}
          extraTargets={s.extraTargets}
          onToggleExtraTarget={page.toggleExtraTarget}
          onExplain={page.explainTargets}
        />
        <WifiPanel
          networks={s.networks}
          wifiSelection={s.wifiSelection}
          showSavedNetwork={showsSavedNetwork(s)}
          hotspotMode={isHotspotMode(s)}
          customSsid={s.customSsid}
          wifiPassword={s.wifiPassword}
          wifiPasswordShown={s.wifiPasswordShown}
          scanning={s.scanning}
          notice={s.wifiNotice}
          isFlashing={s.flashing}
          onWifiChange={page.chooseWifi}
          onCustomSsidInput={page.setCustomSsid}
          onPasswordInput={page.setWifiPassword}
          onTogglePasswordShown={page.toggleWifiPasswordShown}
          onOpenSettings={page.openSettings}
        />
        <FlashPanel
          percent={s.percent}
          statusLine={statusLine(s)}
          flashStep={s.flashStep}
          timeLeftText={s.timeLeftText}
          cardNote={s.cardNote}
          announcement={s.announcement}
          flashing={s.flashing}
          downloading={s.downloading}
          cancelRequested={s.cancelRequested}
          starting={s.starting}
          missingHint={missingHint(s)}
          showMissingHint={s.startAttempted}
          adminNotice={s.adminNotice}
          errorText={s.errorText}
          onStart={page.start}
          onCancel={page.cancel}
          cardFailed={runHasFailure(s.cardRows)}
          writerWait={s.writerWait}
          cards={s.cardRows.length > 0 && <CardRows rows={s.cardRows} summary={runSummary(s.cardRows)} />}
        />
      </main>
      {s.resultDialog && <ResultDialog dialog={s.resultDialog} onClose={page.closeResultDialog} />}
      {s.credentials.open && <CredentialsDialog dialog={s.credentials} prompt={page.credentials} />}
      {s.diagnosis && (
        <DiagnosisDialog dialog={s.diagnosis} onClose={page.closeDiagnosis} />
      )}
    </div>
  );
}
