#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace varnok::testing {

// A new, empty folder in the temporary folder, named after the running test. The name alone never
// makes it the test's own: the same test runs in other processes at once (ctest side by side, a
// test run several times in parallel, other checkouts on the same machine), so the folder is one
// that this call created itself.
inline std::filesystem::path make_scratch_folder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      test ? std::string("varnok-") + test->test_suite_name() + "-" + test->name()
           : std::string("varnok-scratch");
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (name + "-" + std::to_string(random()));
    // Creating it is the claim: an existing folder of that name belongs to someone else.
    if (std::filesystem::create_directory(folder))
      return folder;
  }
  throw std::runtime_error("cannot create a scratch folder for " + name);
}

// A fresh folder per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() : path_(make_scratch_folder()) {}
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnok::testing
