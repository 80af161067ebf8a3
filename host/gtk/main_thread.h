#pragma once

#include <functional>

namespace varnok::host {

// Queues `task` for the GTK main loop, which runs it on the main thread. Safe to call from any
// thread; never runs `task` on the caller's thread, even when the main loop is not running.
void post_to_main(std::function<void()> task);

}  // namespace varnok::host
