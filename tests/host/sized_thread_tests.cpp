#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "host/common/sized_thread.h"

namespace varnok::host {
namespace {

std::size_t current_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0)
    return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(SizedThread, RunsTheWorkOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  pthread_t worker{};
  ASSERT_TRUE(run_on_sized_thread(kContextStackBytes, [&] {
    stack = current_stack_size();
    worker = pthread_self();
  }));
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_FALSE(pthread_equal(worker, pthread_self()));
}

TEST(SizedThread, PassesAFailureOfTheWorkBackToTheCaller) {
  EXPECT_THROW(run_on_sized_thread(kContextStackBytes, [] { throw std::runtime_error("no"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace varnok::host
