#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::host {

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct PageFile {
  BytesPtr bytes;
  std::string_view content_type;
};

// Makes the page files compiled into the executable available; safe to call more than once.
// Fails when the page has no "index.html".
bool register_page_files();

// The page file a request path names ("/" is "/index.html"), or none. Paths that climb out of
// the page ("..") or are malformed name no file.
std::optional<PageFile> find_page_file(std::string_view request_path);

// The Content-Security-Policy the page is served with: scripts and styles from the page's own
// files only, and the inline style blocks of `html` by their SHA-256; no frames, plugins,
// forms or connections elsewhere. The host script runs outside it.
std::string content_security_policy(std::string_view html);

// The script the host runs in the page before the page's own.
std::string host_script();

}  // namespace varnok::host
