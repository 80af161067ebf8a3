#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/app/app_error.h"
#include "core/app/card_writer.h"
#include "core/app/command_bodies.h"

namespace varnok {

// The one program of ours that runs as root: it writes the cards a user asked for, started
// through pkexec under our polkit action, so the password dialog names Varnok Flasher and why.
struct CardWriterInstall {
  std::filesystem::path writer;       // where the package installs the writer
  std::filesystem::path policy_file;  // our polkit action, which names that exact path
  std::string launcher = "pkexec";    // found in the system's folders only
};

// The installed writer and action of this build (its install prefix decides the writer's path;
// polkit reads actions from /usr/share only).
CardWriterInstall installed_card_writer();

// pkexec picks our action, and with it our dialog text, only for the path its exec.path names.
bool policy_names_program(std::string_view policy_text, const std::filesystem::path& program);

// Whether a user's flash can be handed to the writer: it is installed, executable, and our
// polkit action names it.
bool card_writer_ready(const CardWriterInstall& install);

// Whether this process can have cards written: it is root, or the writer can do it for it.
bool can_write_cards(bool is_root, const CardWriterInstall& install);

// Nothing to restart on Linux: the window stays its user's and a flash asks for the password
// when it starts the writer. Fails, saying how to get the rights, where there is no writer.
Result<RelaunchOutcome> linux_relaunch_as_admin(bool is_root, const CardWriterInstall& install);

AppError card_writer_missing_error(const CardWriterInstall& install);

}  // namespace varnok
