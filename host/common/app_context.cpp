/*
 * Runs the builder on a thread with a stack of its own and turns an exception, a thread that did
 * not start or a builder error into an error text.
 */
#include "host/common/app_context.h"

#include <exception>
#include <optional>

#include "host/common/sized_thread.h"

namespace varnok::host {

tl::expected<CommandBodies, std::string> build_app_context(
    const std::function<ContextBuild()>& build) {
  constexpr const char* kFailed = "failed to create the application context: ";
  std::optional<ContextBuild> context;
  bool started = false;
  try {
    started = run_on_sized_thread(kContextStackBytes, [&] { context.emplace(build()); });
  } catch (const std::exception& failure) {
    return tl::unexpected(kFailed + std::string(failure.what()));
  }
  // Must come before `*context` is read, because without a started thread the optional is still
  // empty.
  if (!started)
    return tl::unexpected<std::string>("unable to create thread with 8MiB stack");
  if (!*context)
    return tl::unexpected(kFailed + context->error());
  return std::move(**context);
}

}  // namespace varnok::host
