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

// Runs flash commands in the installed writer, started as `pkexec WRITER`. The writer gets the
// request on its standard input and nothing else: which disks it may write for this caller it
// decides itself.
class PkexecCardWriter final : public CardWriter {
 public:
  explicit PkexecCardWriter(CardWriterInstall install) : install_(std::move(install)) {}

  Result<Json> run(std::string_view command, const Json& args, EventSink& events,
                   const CancelFlag& cancel) override;

 private:
  CardWriterInstall install_;
};

}  // namespace varnok
