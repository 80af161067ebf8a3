/*
 * Turns a failure on one of the engine's own threads, whether an exception or a thread that would
 * not start, into an AppError the caller can pass on.
 */
#include "core/flashing/engine_threads.h"

#include <new>
#include <string>

namespace varnok {

AppError out_of_memory_for(std::string_view what) {
  return AppError::io(IoError::custom(IoKind::Other, "out of memory for " + std::string(what)));
}

AppError exception_failure(const std::exception& error, std::string_view memory_for,
                           std::string_view doing) {
  // Asked first, because a shortage is described by `memory_for` and not by what().
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    return out_of_memory_for(memory_for);
  return AppError::io(
      IoError::custom(IoKind::Other, std::string(doing) + ": " + std::string(error.what())));
}

AppError thread_start_failure(const std::system_error& error, const char* failure) {
  return AppError::io(IoError::from_os(error.code().value(), IoKind::Other, failure));
}

}  // namespace varnok
