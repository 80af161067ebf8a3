#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/card_writer.h"
#include "core/app/environment_lookup.h"
#include "platform/linux/card_writer_install.h"

namespace varnok {

// Why pkexec did not run the writer, in words a user can act on, from pkexec's exit code and
// what it printed: 126 when the dialog was dismissed, 127 when polkit said no, no agent could
// ask, or pkexec could not start at all. Nothing for any other code.
std::optional<AppError> pkexec_refusal(std::uint32_t exit_code, std::string_view standard_error);

// Runs flash commands in the installed writer, started as `pkexec WRITER [listing options]`.
// The writer gets the request on its standard input and the caller's choice of disks as
// arguments, never through the environment, which pkexec clears.
class PkexecCardWriter final : public CardWriter {
 public:
  PkexecCardWriter(CardWriterInstall install, std::vector<std::string> listing_options)
      : install_(std::move(install)), listing_options_(std::move(listing_options)) {}

  Result<Json> run(std::string_view command, const Json& args, EventSink& events,
                   const CancelFlag& cancel) override;

 private:
  CardWriterInstall install_;
  std::vector<std::string> listing_options_;
};

// The writer's options for the disks this process would list: fixed disks when asked for, loop
// devices where VARNOK_LIST_LOOP_DEVICES is set.
std::vector<std::string> writer_listing_options(bool list_all_disks,
                                                const EnvironmentLookup& environment);

}  // namespace varnok
