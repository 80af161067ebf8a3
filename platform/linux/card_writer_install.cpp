/*
 * Decides whether this process can have cards written: either it is root, or the writer is
 * executable and the polkit action names it. The checks use the CardWriterInstall they are given,
 * so they also work with paths other than those from installed_card_writer().
 */
#include "platform/linux/card_writer_install.h"

#include <unistd.h>

#include "platform/linux/linux_text_file.h"

namespace varnok {

CardWriterInstall installed_card_writer() {
  return {VARNOK_CARD_WRITER_PATH, "/usr/share/polkit-1/actions/com.morvane.varnokflasher.policy"};
}

bool policy_names_program(std::string_view policy_text, const std::filesystem::path& program) {
  // The match is literal: the same annotation with other spacing or quoting counts as absent.
  const std::string annotation =
      "<annotate key=\"org.freedesktop.policykit.exec.path\">" + program.string() + "</annotate>";
  return policy_text.find(annotation) != std::string_view::npos;
}

bool card_writer_ready(const CardWriterInstall& install) {
  if (::access(install.writer.c_str(), X_OK) != 0)
    return false;
  // A policy file that cannot be read becomes empty text, which names no program.
  return policy_names_program(read_text_file(install.policy_file).value_or(""), install.writer);
}

bool can_write_cards(bool is_root, const CardWriterInstall& install) {
  return is_root || card_writer_ready(install);
}

Result<RelaunchOutcome> linux_relaunch_as_admin(bool is_root, const CardWriterInstall& install) {
  // An ordinary user with a working writer also gets AlreadyElevated, so this value does not prove
  // that the process is root.
  if (can_write_cards(is_root, install))
    return RelaunchOutcome::AlreadyElevated;
  return fail(card_writer_missing_error(install));
}

AppError card_writer_missing_error(const CardWriterInstall& install) {
  return AppError::command_failed(
      std::string(kCardWriterLabel),
      "writing a card needs administrator rights, and the card writer that asks for them is not "
      "installed (" +
          install.writer.string() +
          " with its polkit action): install the Varnok Flasher package, or run this program "
          "as root");
}

}  // namespace varnok
