/*
 * Serves the page's files and the host script straight from the executable's RCDATA resources. The
 * index is parsed once into a map from path to resource number, which copies of the returned
 * lookup share; each lookup then fetches the bytes by number. A resource that is not found gives
 * an empty result, not an error.
 */
#include "host/webview2/page_resources.h"

#include <windows.h>

#include <map>
#include <memory>
#include <sstream>

#include "host/webview2/page_resource_ids.h"

namespace varnok::host {
namespace {

std::optional<std::string_view> resource_bytes(int id) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr)
    return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr)
    return std::nullopt;
  // The view points into the loaded module, so nothing is copied and nothing has to be freed.
  return std::string_view(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

// The index names each file's resource: one "id path" line per file.
std::map<std::string, int> read_index() {
  std::map<std::string, int> files;
  const std::optional<std::string_view> index = resource_bytes(kPageIndexResource);
  if (!index)
    return files;
  std::istringstream lines{std::string(*index)};
  int id = 0;
  std::string path;
  // A line "1100 /index.html" maps "/index.html" to 1100. Reading stops at the first entry that is
  // not a number and a path, and a repeated path keeps its first number.
  while (lines >> id >> path)
    files.emplace(path, id);
  return files;
}

}  // namespace

PageFileSource page_files_from_resources() {
  auto files = std::make_shared<const std::map<std::string, int>>(read_index());
  const std::optional<std::string_view> script = resource_bytes(kHostScriptResource);
  return PageFileSource{[files](const std::string& path) -> std::optional<std::string_view> {
                          const auto found = files->find(path);
                          if (found == files->end())
                            return std::nullopt;
                          return resource_bytes(found->second);
                        },
                        script ? std::string(*script) : std::string()};
}

}  // namespace varnok::host
