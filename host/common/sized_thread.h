#pragma once

#include <cstddef>
#include <functional>

namespace varnok::host {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to finish. Returns
// false, without running `work`, when no such thread can be created. An exception thrown by
// `work` is rethrown here.
bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace varnok::host
