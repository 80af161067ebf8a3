#pragma once

namespace varnok {

enum class StandardStream { Input, Output, Error };

// Whether the stream is an interactive terminal (progress redraws in place only there).
bool is_terminal(StandardStream stream);

}  // namespace varnok
