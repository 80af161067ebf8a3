#pragma once

#include <functional>
#include <memory>

#include "core/app/job_watch.h"

namespace varnok {

// Tells the person how a flash or a download ended when they are looking elsewhere: a
// notification through the desktop's notification service on the session bus, sent only while
// `window_focused` says the program's window is not the one in front.
std::shared_ptr<JobWatcher> make_desktop_notifier(std::function<bool()> window_focused);

}  // namespace varnok
