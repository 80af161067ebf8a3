#include "platform/windows/windows_command_runner.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace varnok {
namespace {

// cmd.exe is what wine and every Windows have in the system folder; PowerShell and diskpart are
// not under wine, and their scripts are covered with the scripted runner.
CommandSpec command(std::string line, std::optional<std::string> input = std::nullopt) {
  return CommandSpec{.program = "cmd.exe",
                     .arguments = {"/d", "/c", std::move(line)},
                     .standard_input = std::move(input)};
}

TEST(WindowsCommandRunnerTest, CapturesBothStreamsAndTheExitCode) {
  WindowsCommandRunner runner;
  const Result<CommandOutput> output = runner.run(command("echo out& echo err 1>&2& exit /b 7"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 7u);
  EXPECT_EQ(output->standard_output, "out\r\n");
  EXPECT_EQ(output->standard_error, "err \r\n");
}

TEST(WindowsCommandRunnerTest, FeedsTheInputAndClosesIt) {
  WindowsCommandRunner runner;
  // `more` copies its input until the end: it only returns when the runner closes the pipe.
  const Result<CommandOutput> output = runner.run(command("more", "select disk 1\r\nclean\r\n"));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_EQ(output->standard_output, "select disk 1\r\nclean\r\n");
}

TEST(WindowsCommandRunnerTest, DrainsBothStreamsBeyondThePipeBuffers) {
  // 200 KB on each stream: a runner that read one stream to its end before the other would
  // leave the child blocked on a full pipe.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("varnok-runner-" + std::to_string(std::random_device{}()) + ".txt");
  std::string lines;
  for (int i = 0; lines.size() < 200000; ++i)
    lines += "line " + std::to_string(i) + "\r\n";
  std::ofstream(file, std::ios::binary) << lines;

  WindowsCommandRunner runner;
  const std::string name = file.string();
  const Result<CommandOutput> output =
      runner.run(command("type " + name + " & type " + name + " 1>&2"));
  std::filesystem::remove(file);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_EQ(output->standard_output, lines);
  EXPECT_EQ(output->standard_error, lines);
}

// diskpart and PowerShell print in their console's OEM code page: "Jürgen" comes back as UTF-8
// whichever that page is.
TEST(WindowsCommandRunnerTest, OutputInTheOemCodePageComesBackAsUtf8) {
  const std::wstring name = L"J\u00fcrgen";
  std::string oem(16, '\0');
  oem.resize(static_cast<std::size_t>(
      WideCharToMultiByte(GetOEMCP(), 0, name.c_str(), static_cast<int>(name.size()), oem.data(),
                          static_cast<int>(oem.size()), nullptr, nullptr)));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("varnok-oem-" + std::to_string(std::random_device{}()) + ".txt");
  std::ofstream(file, std::ios::binary) << oem;
  WindowsCommandRunner runner;
  const Result<CommandOutput> output = runner.run(command("type " + file.string()));
  std::filesystem::remove(file);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->standard_output, "J\xC3\xBCrgen");
}

// A file named like the program in the current folder is what a search by bare name would find
// before the system folder; the runner must start the system's own program regardless.
TEST(WindowsCommandRunnerTest, StartsTheSystemFoldersProgramNotOneInTheCurrentFolder) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("varnok-planted-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "cmd.exe", std::ios::binary) << "not a program";
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  WindowsCommandRunner runner;
  const Result<CommandOutput> output = runner.run(command("echo system& exit /b 3"));
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->exit_code, 3u);
  EXPECT_EQ(output->standard_output, "system\r\n");
}

TEST(WindowsCommandRunnerTest, AProgramThatCannotStartIsAnIoErrorWithItsCode) {
  WindowsCommandRunner runner;
  CommandSpec missing;
  missing.program = "varnok-no-such-program.exe";
  const Result<CommandOutput> output = runner.run(missing);
  ASSERT_FALSE(output);
  ASSERT_NE(output.error().io_error(), nullptr);
  EXPECT_EQ(output.error().io_error()->os_code(), 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_TRUE(output.error().message().ends_with("(os error 2)")) << output.error().message();
}

// The first process this process has started that still runs; none after `patience`.
std::optional<DWORD> started_child(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  do {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    std::optional<DWORD> found;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ParentProcessID == GetCurrentProcessId())
        found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    if (found)
      return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A program that ends, by any way, takes the commands it started along: an exiting copy (after an
// elevated relaunch) must leave no PowerShell behind that could act for it. The test's child
// process starts a minute-long command and ends at once; the command must end with it.
TEST(WindowsCommandRunnerDeathTest, ACommandEndsWithTheProgramThatStartedIt) {
  // The death test runs this body again in a process of its own; both find the file by name.
  const char* inherited = std::getenv("VARNOK_RUNNER_CHILD_FILE");
  const std::filesystem::path child_file =
      inherited != nullptr ? std::filesystem::path(inherited)
                           : std::filesystem::temp_directory_path() /
                                 ("varnok-runner-child-" + std::to_string(GetCurrentProcessId()));
  SetEnvironmentVariableW(L"VARNOK_RUNNER_CHILD_FILE", child_file.c_str());
  EXPECT_EXIT(
      {
        std::thread([] {
          WindowsCommandRunner().run(command("ping -n 60 127.0.0.1 > nul"));
        }).detach();
        const std::optional<DWORD> child = started_child(std::chrono::seconds(20));
        std::ofstream(child_file) << (child ? *child : 0);
        // As an ending program does: without waiting for its threads or their commands.
        ExitProcess(child ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  SetEnvironmentVariableW(L"VARNOK_RUNNER_CHILD_FILE", nullptr);
  DWORD child = 0;
  std::ifstream(child_file) >> child;
  std::filesystem::remove(child_file);
  ASSERT_NE(child, 0u) << "the command did not start";
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child);
  if (process == nullptr)
    return;  // already gone
  const DWORD waited = WaitForSingleObject(process, 10000);
  if (waited != WAIT_OBJECT_0)
    TerminateProcess(process, 1);
  CloseHandle(process);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the command outlived the program that started it";
}

}  // namespace
}  // namespace varnok
