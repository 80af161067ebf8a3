// Panel 01: a catalogue version or a custom image file.
import { memo } from 'preact/compat';
import { fileNameOf, shortImageName } from '../format';
import { CUSTOM_IMAGE } from '../preferences';
import { noteRender } from '../renderProbe';
import type { SelectionState } from '../state';
import { Panel } from './Panel';

// The panel's own slice of the selection state, plus what the flow decides.
type ImagePanelProps = Pick<
  SelectionState,
  | 'imagePath'
  | 'imageSource'
  | 'versions'
  | 'downloadedVersions'
  | 'resumableVersions'
  | 'catalogueLoading'
  | 'catalogueFailed'
  | 'catalogueLoadedOnce'
> & {
  isFlashing: boolean;
  isDownloading: boolean;
  onSourceChange: (value: string) => void;
  onBrowse: () => void;
  onRetryCatalogue: () => void;
};

function versionText(name: string, downloaded: readonly string[], resumable: readonly string[]): string {
  if (downloaded.includes(name)) return `${name} [downloaded]`;
  if (resumable.includes(name)) return `${name} [resumable]`;
  return name;
}

export const ImagePanel = memo(function ImagePanel(props: ImagePanelProps) {
  noteRender('ImagePanel');
  const checking = props.catalogueLoading && !props.catalogueLoadedOnce;
  const custom = props.imageSource === CUSTOM_IMAGE;
  const showWarning = !props.catalogueLoading && props.catalogueFailed && props.versions.length === 0;
  const customText = props.imagePath === '' ? 'Custom image file...' : `Custom: ${shortImageName(fileNameOf(props.imagePath))}`;
  return (
    <Panel step="01" title="Varnok version">
      {showWarning && (
        <>
          <div class="status-box warning-text">Unable to retrieve version information right now.</div>
          <div class="catalogue-retry">
            <span class="note">An image file you already have can still be flashed: choose "Custom image file..." below.</span>
            <button type="button" class="retry-action" onClick={props.onRetryCatalogue}>
              Try again
            </button>
          </div>
        </>
      )}
      <div class="control-row">
        <div class="select-wrap">
          <select
            id="image-source"
            aria-label="Image source"
            value={checking ? '' : props.imageSource}
            title={custom ? props.imagePath : undefined}
            aria-busy={props.catalogueLoading}
            disabled={props.isFlashing || props.isDownloading || props.catalogueLoading}
            onChange={(e) => props.onSourceChange(e.currentTarget.value)}
          >
            {props.versions.length === 0 && (
              <option value="" disabled>
                {checking ? 'Checking online version information...' : 'Select image source...'}
              </option>
            )}
            {props.versions.map((v) => (
              <option key={v.versionName} value={v.versionName}>
                {versionText(v.versionName, props.downloadedVersions, props.resumableVersions)}
              </option>
            ))}
            <option value={CUSTOM_IMAGE}>{customText}</option>
          </select>
        </div>
        {custom && (
          <button
            type="button"
            class="browse-button"
            title={props.imagePath || 'Choose an image file'}
            disabled={props.isFlashing || props.catalogueLoading}
            onClick={props.onBrowse}
          >
            Browse...
          </button>
        )}
      </div>
    </Panel>
  );
});
