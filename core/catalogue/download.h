#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/app/app_error.h"
#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/app/records.h"
#include "core/catalogue/catalogue_services.h"

namespace varnok {

struct DownloadServices {
  CacheEnvironment cache;
  ImageInspector inspect_image;
  FileSync sync_file;
};

struct DownloadOptions {
  // Bounds the wait for a response and every later wait for body data.
  std::chrono::seconds timeout{90};
  std::optional<std::filesystem::path> trusted_ca_file;
  // How much new data starts a sync to storage while the download goes on.
  std::uint64_t background_sync_bytes = 32 * 1024 * 1024;
};

// The body of `download_varnok_version`: downloads the version's image into the image cache,
// resuming from its `.part` file, and answers the finished file's path. The partial file
// survives every failure, so a later call continues where this one stopped.
Result<DownloadVersionResult> download_image(const DownloadVersionRequest& request,
                                             EventSink& events, const CancelFlag& cancel,
                                             const DownloadServices& services,
                                             const DownloadOptions& options = {});

// The body of `cancel_download`: the running download stops at its next read.
void cancel_download(CancelFlag& cancel);

void emit_download_progress(EventSink& events, std::string_view message,
                            std::uint64_t bytes_received, std::uint64_t total_bytes);

}  // namespace varnok
