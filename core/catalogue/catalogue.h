#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/records.h"
#include "core/catalogue/catalogue_services.h"

namespace varnok {

// The build's catalogue server (scheme and host).
inline constexpr std::string_view kDefaultCatalogueBase = VARNOK_CATALOGUE_BASE_URL;

struct CatalogueServer {
  std::string base_url = std::string(kDefaultCatalogueBase);
  std::chrono::seconds timeout{20};
  std::optional<std::filesystem::path> trusted_ca_file;
};

// Where a development build finds versions.yaml when the server cannot be reached.
struct DevCatalogueFallback {
  PathLookup executable_path;
  // A development build runs from inside a folder of this name.
  std::string build_folder_marker = "target";
  std::optional<std::filesystem::path> source_dir;
  PathLookup working_dir = []() -> std::optional<std::filesystem::path> {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::current_path(error);
    if (error)
      return std::nullopt;
    return dir;
  };
};

// The body of `list_varnok_versions`: the server's versions.yaml, usable entries only, newest
// first. Nothing is kept between calls.
Result<std::vector<RemoteVersion>> fetch_versions(const CatalogueServer& server,
                                                  const DevCatalogueFallback& fallback);

// The local versions.yaml of a development build.
Result<std::vector<RemoteVersion>> read_dev_fallback_catalogue(
    const DevCatalogueFallback& fallback);

// Turns the text of versions.yaml into the ordered list of usable versions.
Result<std::vector<RemoteVersion>> versions_from_document(std::string_view text);

}  // namespace varnok
