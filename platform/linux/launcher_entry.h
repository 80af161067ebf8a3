#pragma once

#include <memory>
#include <string>

#include "core/app/job_watch.h"

namespace varnok {

// Shows a job's progress on the program's icon in the dock: the LauncherEntry signal on the
// session bus, which GNOME's and KDE's docks read, naming the program by its desktop file.
std::shared_ptr<JobWatcher> make_launcher_progress(std::string desktop_file_id);

}  // namespace varnok
