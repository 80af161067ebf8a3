#include "app/command_wiring.h"

#include <optional>

#include "core/catalogue/catalogue.h"
#include "core/catalogue/download.h"
#include "core/catalogue/image_cache.h"
#include "platform/linux/downloads_folder.h"
#include "platform/linux/file_sync.h"
#include "platform/linux/process_identity.h"

namespace varnok {
namespace {

// The image module's checks that the catalogue commands need.
struct ImageChecks {
  ImageInspector inspect_image;
  ImageFormatDetector detect_image_format;
};

CacheEnvironment cache_environment() {
  return {linux_downloads_folder, current_executable_path, current_process_id};
}

void wire_catalogue(CommandBodies& bodies, SharedState& shared,
                    const std::optional<ImageChecks>& image) {
  bodies.list_varnok_versions = [] {
    DevCatalogueFallback fallback;
    fallback.executable_path = current_executable_path;
#ifdef VARNOK_SOURCE_DIR
    fallback.source_dir = std::filesystem::path(VARNOK_SOURCE_DIR);
#endif
    return fetch_versions(CatalogueServer{}, fallback);
  };
  if (!image)
    return;
  bodies.list_cached_varnok_versions = [image](const std::vector<DownloadVersionRequest>& r) {
    return Result<CachedVarnokVersions>(
        list_cached_versions(r, cache_environment(), image->inspect_image));
  };
  bodies.find_default_varnok_image_path = [image] {
    return find_default_image(cache_environment(), image->detect_image_format);
  };
  bodies.download_varnok_version = [image, &shared](const DownloadVersionRequest& request,
                                                    EventSink& events) {
    const DownloadServices services{cache_environment(), image->inspect_image,
                                    sync_file_to_storage};
    return download_image(request, events, shared.download_cancel, services);
  };
}

}  // namespace

CommandBodies make_command_bodies(SharedState& shared) {
  CommandBodies bodies;
  // TODO(lead): after the image module is merged, pass
  //   ImageChecks{inspect_image, detect_image_format}   (core/image/image_reader.h)
  // instead of std::nullopt. Until then download_varnok_version, list_cached_varnok_versions and
  // find_default_varnok_image_path answer "not available in this build".
  wire_catalogue(bodies, shared, std::nullopt);
  return bodies;
}

}  // namespace varnok
