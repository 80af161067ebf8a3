#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"
#include "core/storage/command_runner.h"

namespace varnok {

// The system facts the card writer decides its scope on (see writer_scope.h).

// The polkit action a fixed internal disk is written under: it asks for an administrator's
// password every time, and its message names the disks through the detail below.
inline constexpr std::string_view kFixedDiskAction = "com.morvane.varnokflasher.write-fixed-disks";
inline constexpr std::string_view kFixedDiskDetail = "disks";

// The owner of the file the loop device `loop_name` reads and writes. The file is the one the
// kernel recorded at attach time (its device and inode), not whatever now has its name; a file
// deleted or replaced since, or a loop over a device, fails. The name is looked up in a child
// that is ended after `limit`, since the file may sit on a file system that does not answer.
// Must be called before the process starts threads.
Result<std::uint32_t> loop_backing_owner(const std::string& loop_name,
                                         const std::filesystem::path& sys_root = "/sys",
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The pkcheck call that asks polkit whether `subject` (a process, named with its start time and
// user so that a recycled process number cannot stand in for it) may erase the fixed disks
// `labels`; it waits while an authentication agent asks for the password.
CommandSpec fixed_disk_check_command(pid_t subject, std::uint64_t start_time, std::uint32_t uid,
                                     const std::vector<std::string>& labels);

// What pkcheck's exit code means for the flash: nothing when authorized, otherwise why not.
Status fixed_disk_check_outcome(const CommandOutput& output,
                                const std::vector<std::string>& labels);

// Asks polkit, as above, for the process that started this one, which must still be running as
// `caller`; the card writer's parent is the front end that pkexec ran it for.
Status authorize_fixed_disks_for_parent(CommandRunner& runner, std::uint32_t caller,
                                        const std::vector<std::string>& labels);

// A process's start time in clock ticks since boot, from field 22 of its /proc stat line.
Result<std::uint64_t> process_start_time(std::string_view stat_line);

}  // namespace varnok
