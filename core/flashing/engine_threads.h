#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>

#include "core/app/app_error.h"

namespace varnok {

// True once the engine's waits should give up: the flash was canceled.
using StopRequest = std::function<bool()>;

// How often a wait in the engine looks at its stop request; a cancel ends every wait within it.
inline constexpr std::chrono::milliseconds kStopPollInterval{20};

// What the engine's own threads report instead of ending the process.
AppError out_of_memory_for(std::string_view what);
// A memory shortage as out_of_memory_for(`memory_for`), anything else as `doing` and the text.
AppError exception_failure(const std::exception& error, std::string_view memory_for,
                           std::string_view doing);
// A thread that could not be started, named by `failure`.
AppError thread_start_failure(const std::system_error& error, const char* failure);

}  // namespace varnok
