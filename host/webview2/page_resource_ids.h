#pragma once

namespace varnok::host {

// Resource numbers that embed_page.cmake gives the page in the executable: the index of page
// files, the host script, and the page's files from 1100 on.
inline constexpr int kPageIndexResource = 1000;
inline constexpr int kHostScriptResource = 1001;

}  // namespace varnok::host
