#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/cli/cli_arguments.h"
#include "app/cli/progress_display.h"
#include "core/app/dispatcher.h"
#include "core/catalogue/image_cache.h"
#include "core/flashing/multi_flash_job.h"

namespace varnok::cli {

enum ExitCode { kSuccess = 0, kFailure = 1, kBadUsage = 2, kCanceled = 3 };

struct CliStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
};

// Lists the images in the download folder by their files, for when the catalogue cannot be
// reached; the page has no such command.
using CachedImageLister = std::function<Result<CachedImageFiles>()>;

// Runs one parsed command line against the dispatcher the page also uses: every subcommand is a
// sequence of the page's commands, a flash of several cards the page's several-card command.
class CliApp {
 public:
  CliApp(CommandDispatcher& dispatcher, CliStreams streams,
         const std::atomic<bool>& interrupt_requested, CachedImageLister cached_images = {})
      : dispatcher_(dispatcher),
        streams_(streams),
        interrupted_(interrupt_requested),
        cached_images_(std::move(cached_images)) {}

  int run(const CliArguments& arguments);

  // Where the dispatcher's events go (the front end's EventSink forwards here).
  void on_event(std::string_view name, const std::string& payload_json);

 private:
  // A card named on the command line as the listing shows it when the user is asked.
  struct NamedCard {
    std::string device;
    std::string description;
    std::string identity;
  };

  CommandAnswer call(std::string_view command, const Json& args);
  // Like call, but an interrupt sends `cancel_command` once while the command runs.
  CommandAnswer call_cancelable(std::string_view command, const Json& args,
                                std::string_view cancel_command);
  // Dispatches and waits; with a cancel command, an interrupt while waiting sends it once.
  CommandAnswer call_text(std::string_view command, const std::string& args_json,
                          std::string_view cancel_command);
  int report_failure(const std::string& message);
  int print_answer(const Json& answer, const std::function<void(const Json&)>& print_human);

  int run_invoke(const CliArguments& arguments);
  int run_targets(const CliArguments& arguments);
  int run_wifi(const CliArguments& arguments);
  int run_versions(const CliArguments& arguments);
  int run_cached(const CliArguments& arguments);
  int run_cached_offline(const std::string& catalogue_error);
  int run_download(const CliArguments& arguments);
  int run_flash(const CliArguments& arguments);
  int run_multi_flash(const CliArguments& arguments, const std::string& password,
                      const std::vector<NamedCard>& cards);
  int report_cards(const std::vector<CardOutcome>& outcomes);

  tl::expected<std::string, std::string> read_password(const CliArguments& arguments);
  // What can be checked without touching a card: the image and every named card being listed.
  tl::expected<std::vector<NamedCard>, std::string> check_before_asking(
      const CliArguments& arguments);
  bool confirm_erase(const CliArguments& arguments, const std::vector<NamedCard>& cards);

  CommandDispatcher& dispatcher_;
  CliStreams streams_;
  const std::atomic<bool>& interrupted_;
  CachedImageLister cached_images_;
  bool print_events_ = false;
  bool show_progress_ = false;
  bool json_output_ = false;
  std::mutex display_mutex_;
  std::unique_ptr<ProgressDisplay> display_;
  std::unique_ptr<MultiCardDisplay> card_display_;
  // Whether each card of a several-card run was cleaned, as its end event said.
  std::map<std::string, bool> erased_;
};

}  // namespace varnok::cli
