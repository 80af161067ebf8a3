/*
 * Checks how a program and its arguments are joined into the single command line string that a
 * Windows process receives, so that its runtime splits it back into the same arguments. The first
 * test covers the quoting of one argument, the second whole lines, including a program path that
 * holds a space.
 */
#include "core/storage/windows_command_line.h"

#include <gtest/gtest.h>

#include "core/storage/disk_preparation.h"

namespace varnok {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhereTheRuntimeWouldSplitOrUnescape) {
  // Backslashes are doubled only where a double quote follows, the closing one included: `C:\my
  // dir\` gains a second one at its end, while `C:\dir\` needs no quotes and stays as it is. An
  // empty argument becomes a pair of quotes, or it would vanish from the line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-NoProfile", "-NoProfile"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"$x + ':\\'", "\"$x + ':\\'\""},
  };
  for (const auto& [argument, quoted] : cases)
    EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
}

TEST(WindowsCommandLineTest, ScriptStaysOneArgumentAfterCommand) {
  const std::string script = mount_script({2, 1});
  const CommandSpec spec{.program = "powershell",
                         .arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                       "Bypass", "-Command", script},
                         .standard_input = std::nullopt};
  // The scripts hold neither double quotes nor backslashes before one, so they pass through
  // between one pair of quotes untouched.
  EXPECT_EQ(
      windows_command_line(spec),
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"" + script + "\"");
  EXPECT_EQ(windows_command_line(
                {.program = "C:\\Program Files\\x.exe", .arguments = {"a"}, .standard_input = {}}),
            "\"C:\\Program Files\\x.exe\" a");
}

}  // namespace
}  // namespace varnok
