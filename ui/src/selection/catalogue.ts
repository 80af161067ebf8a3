// Loads the version catalogue once per page load; later callers share the first outcome. After a
// failed load the user may ask for it again.
import { commands } from '../commands';
import { CUSTOM_IMAGE } from '../preferences';
import type { PageState } from '../state';
import type { Store } from '../store';

export class Catalogue {
  private outcome: Promise<void> | null = null;

  constructor(private readonly store: Store<PageState>) {}

  load(): Promise<void> {
    this.outcome ??= this.fetch();
    return this.outcome;
  }

  /** Loads again after a failed load; otherwise shares the outcome there is. */
  retry(): Promise<void> {
    const { catalogueFailed, catalogueLoading } = this.store.state;
    if (catalogueFailed && !catalogueLoading) this.outcome = null;
    return this.load();
  }

  private async fetch(): Promise<void> {
    this.store.update({ catalogueLoading: true });
    try {
      const versions = await commands.listVarnokVersions();
      if (!Array.isArray(versions)) throw new Error('');
      const cached = await commands.listCachedVarnokVersions(
        versions.map(({ versionName, url }) => ({ versionName, url })),
      );
      this.store.update((s) => {
        const keepSource = s.imageSource === CUSTOM_IMAGE || versions.some((v) => v.versionName === s.imageSource);
        return {
          catalogueFailed: false,
          versions,
          downloadedVersions: cached.downloadedVersions ?? [],
          resumableVersions: cached.resumableVersions ?? [],
          imageSource: keepSource ? s.imageSource : (versions[0]?.versionName ?? ''),
        };
      });
    } catch {
      this.store.update((s) => ({
        catalogueFailed: true,
        versions: [],
        resumableVersions: [],
        imageSource: s.imageSource === CUSTOM_IMAGE ? CUSTOM_IMAGE : '',
      }));
    } finally {
      this.store.update({ catalogueLoading: false, catalogueLoadedOnce: true });
    }
  }
}
