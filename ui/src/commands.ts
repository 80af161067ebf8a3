// Typed calls of the core's commands.
import { host } from './host';
import type {
  CachedVarnokVersions,
  DownloadVersionRequest,
  DownloadVersionResult,
  FlashTarget,
  RemoteVersion,
  StartFlashCardsRequest,
  StartFlashCardsResult,
  StartFlashRequest,
  KeptOutcome,
  StartFlashResult,
  WifiScanResult,
} from './records';

export const commands = {
  startFlash: (request: StartFlashRequest) => host.invoke<StartFlashResult>('start_flash', { request }),
  startFlashCards: (request: StartFlashCardsRequest) =>
    host.invoke<StartFlashCardsResult>('start_flash_cards', { request }),
  downloadVarnokVersion: (request: DownloadVersionRequest) =>
    host.invoke<DownloadVersionResult>('download_varnok_version', { request }),
  listCachedVarnokVersions: (requests: DownloadVersionRequest[]) =>
    host.invoke<CachedVarnokVersions>('list_cached_varnok_versions', { requests }),
  listVarnokVersions: () => host.invoke<RemoteVersion[]>('list_varnok_versions'),
  listWifiNetworks: () => host.invoke<WifiScanResult>('list_wifi_networks'),
  listFlashTargets: () => host.invoke<FlashTarget[]>('list_flash_targets'),
  cancelDownload: () => host.invoke<null>('cancel_download'),
  cancelFlash: () => host.invoke<null>('cancel_flash'),
  shouldResetPreferences: () => host.invoke<boolean>('should_reset_preferences'),
  isFlashElevated: () => host.invoke<boolean>('is_flash_elevated'),
  relaunchAsAdmin: () => host.invoke<null>('relaunch_as_admin'),
  findDefaultVarnokImagePath: () => host.invoke<string | null>('find_default_varnok_image_path'),
  takeFlashOutcome: () => host.invoke<KeptOutcome | null>('take_flash_outcome'),
  diagnoseFlashTargets: () => host.invoke<string>('diagnose_flash_targets'),
};
