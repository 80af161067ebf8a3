// Finds the file to flash: the custom image, or a catalogue version downloaded into the cache.
import { commands } from '../commands';
import { downloadFailedDialog } from '../dialogs/resultDialogs';
import { collapseWhitespace, shortReason } from '../format';
import { failureText } from '../host';
import { CUSTOM_IMAGE } from '../preferences';
import type { DownloadVersionRequest, RemoteVersion } from '../records';
import type { FlowContext } from './context';
import { FAILURE_TEXTS } from './failureTexts';

const DOWNLOAD_CANCELED = FAILURE_TEXTS.downloadCanceled;

function customImage(ctx: FlowContext): string | null {
  const path = ctx.store.state.imagePath.trim();
  if (path === '') {
    ctx.store.update({ errorText: 'Select an image file (.img, .img.gz, .img.zip, .img.xz, or .img.zst) before starting.' });
    return null;
  }
  return path;
}

function endDownloadQuietly(ctx: FlowContext, statusText: string): null {
  ctx.store.update({ statusText, speedText: '', etaText: '', percent: 0 });
  return null;
}

async function download(ctx: FlowContext, version: RemoteVersion): Promise<string | null> {
  const { store } = ctx;
  const request: DownloadVersionRequest = { versionName: version.versionName, url: version.url };
  if (version.requiresAuth) {
    const answer = await ctx.credentials.ask(version.versionName, version.url);
    if (!answer) return endDownloadQuietly(ctx, 'Download canceled.');
    request.auth = { username: collapseWhitespace(answer.username), password: answer.password };
  }
  try {
    const result = await commands.downloadVarnokVersion(request);
    const name = version.versionName;
    store.update((s) => ({
      imagePath: result.imagePath,
      downloadedVersions: s.downloadedVersions.includes(name) ? s.downloadedVersions : [...s.downloadedVersions, name],
      resumableVersions: s.resumableVersions.filter((v) => v !== name),
    }));
    return result.imagePath;
  } catch (failure) {
    const text = failureText(failure) || 'Failed to download selected Varnok version.';
    if (text === DOWNLOAD_CANCELED) return endDownloadQuietly(ctx, 'Download canceled.');
    const reason = shortReason(text);
    console.error('Download failed', { version: version.versionName, error: text, reason });
    store.update({ resultDialog: downloadFailedDialog(text) });
    return null;
  }
}

export async function prepareImage(ctx: FlowContext): Promise<string | null> {
  const { store } = ctx;
  const { imageSource, versions } = store.state;
  if (imageSource === CUSTOM_IMAGE || versions.length === 0) return customImage(ctx);
  const version = versions.find((v) => v.versionName === imageSource);
  if (!version) {
    store.update({ errorText: 'Select a Varnok version before starting.' });
    return null;
  }
  ctx.progress.resetDownload();
  store.update({
    downloading: true,
    percent: 0,
    speedText: '',
    etaText: '',
    statusText: `Downloading ${version.versionName}...`,
  });
  try {
    return await download(ctx, version);
  } finally {
    store.update({ downloading: false, cancelRequested: false });
    ctx.progress.resetDownload();
  }
}
