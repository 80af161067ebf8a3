#include "platform/linux/pkexec_card_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "catalogue/fake_image_module.h"
#include "support/recording_event_sink.h"

namespace varnok {
namespace {

using testing::read_file;
using testing::write_file;

// What pkexec's exit tells a user, in Linux words and with what to do.
TEST(PkexecRefusalTest, ExitCodesAndMessagesGiveTheReason) {
  struct Case {
    std::uint32_t exit_code;
    std::string standard_error;
    std::optional<std::string> message;
  };
  const std::string prefix = "Failed to run `pkexec (write cards)`: ";
  const std::string untouched = "; nothing was written to the card";
  // Code 127 covers several causes, so the text on standard error picks the reason: not
  // authorized, no agent, or no terminal to ask on. Other text is quoted without its line ending.
  // Codes 0 and 1 are no refusal, even when the text says "Not authorized".
  const Case cases[] = {
      {126, "", prefix + "the password dialog was dismissed" + untouched},
      {127,
       "Error executing command as another user: Not authorized\n\nThis incident has been "
       "reported.\n",
       prefix + "polkit does not allow this user to write cards" + untouched},
      {127, "Error executing command as another user: No authentication agent found.\n",
       prefix +
           "no polkit authentication agent is running to ask for the password (log in to a "
           "desktop that has one, or run varnok-flasher-cli in a terminal)" +
           untouched},
      {127,
       "Error creating textual authentication agent: Error opening current controlling "
       "terminal for the process (`/dev/tty'): No such device or address\n",
       prefix +
           "no polkit authentication agent is running to ask for the password (log in to a "
           "desktop that has one, or run varnok-flasher-cli in a terminal)" +
           untouched},
      {127, "Error getting authority: Error initializing authority: Could not connect\n",
       prefix +
           "pkexec could not start the card writer: Error getting authority: Error "
           "initializing authority: Could not connect" +
           untouched},
      {0, "", std::nullopt},
      {1, "Not authorized", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    const std::optional<AppError> refusal = pkexec_refusal(c.exit_code, c.standard_error);
    ASSERT_EQ(refusal.has_value(), c.message.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->message(), *c.message);
    }
  }
}

// A stand-in for pkexec and the writer: shell scripts that play each side of the protocol.
class FakeWriterTest : public ::testing::Test {
 protected:
  FakeWriterTest() {
    install_.writer = dir() / "writer";
    install_.policy_file = dir() / "action.policy";
    // Plays a pkexec that grants the request: exec replaces the launcher with the writer, which
    // keeps the same pipes and whose exit code becomes the launcher's.
    install_.launcher = script("launcher", "exec \"$@\"");
    write_file(install_.policy_file, "<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                         install_.writer.string() + "</annotate>");
  }

  // The execute bit is needed because the scripts are started by path. Using the same name again
  // replaces the script, which lets a test change one side between runs.
  std::string script(const std::string& name, const std::string& body) const {
    const std::filesystem::path path = dir() / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  void writer(const std::string& body) const { script("writer", body); }

  Result<Json> run() {
    PkexecCardWriter card_writer(install_);
    return card_writer.run("start_flash", {{"request", {{"imagePath", "/i.img"}}}}, events_,
                           cancel_);
  }

  const std::filesystem::path& dir() const { return scratch_.path(); }

  testing::ScratchDir scratch_;
  CardWriterInstall install_;
  testing::RecordingEventSink events_;
  CancelFlag cancel_;
};

// The caller has no say in which disks the writer may write: it passes nothing but the request.
TEST_F(FakeWriterTest, RelaysEventsAndTheAnswerAndPassesNoArguments) {
  writer(
      "printf '%s\\n' \"$*\" > \"$(dirname \"$0\")/arguments\"\n"
      "read -r request; printf '%s\\n' \"$request\" > \"$(dirname \"$0\")/request\"\n"
      "echo 'a library says hello'\n"
      "echo '{\"event\":\"flash-progress\",\"payload\":{\"phase\":\"flash\",\"percent\":50}}'\n"
      "echo '{\"result\":{\"wifiFilePath\":null,\"hotspotMode\":true}}'");
  const Result<Json> answer = run();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->dump(), R"({"wifiFilePath":null,"hotspotMode":true})");
  EXPECT_EQ(read_file(dir() / "arguments"), "\n");
  EXPECT_EQ(read_file(dir() / "request"),
            R"({"command":"start_flash","args":{"request":{"imagePath":"/i.img"}}})"
            "\n");
  ASSERT_EQ(events_.events().size(), 1u);
  EXPECT_EQ(events_.events()[0].name, "flash-progress");
  EXPECT_EQ(events_.events()[0].payload["percent"], 50);
}

// Asks for a cancel at its first event: the writer has started by then.
class CancelingSink final : public EventSink {
 public:
  explicit CancelingSink(CancelFlag& cancel) : cancel_(cancel) {}
  void emit(std::string_view, std::string) noexcept override { cancel_.request(); }

 private:
  CancelFlag& cancel_;
};

// A running writer, which ignores interrupts as the real one does, is stopped by its cancel line
// and answers for itself; the answer shows it was the line that reached it.
TEST_F(FakeWriterTest, ACancelOnceTheWriterRunsBecomesACancelLine) {
  writer(
      "trap '' INT; read -r request\n"
      "echo '{\"event\":\"flash-progress\",\"payload\":{}}'; read -r line\n"
      "[ \"$line\" = cancel ] && echo '{\"result\":{\"stoppedBy\":\"the cancel line\"}}'");
  CancelingSink canceling(cancel_);
  const Result<Json> answer = PkexecCardWriter(install_).run(
      "start_flash", {{"request", {{"imagePath", "/i.img"}}}}, canceling, cancel_);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->dump(), R"({"stoppedBy":"the cancel line"})");
}

// While pkexec waits for the password it is the user's own process: a cancel ends it at once,
// without waiting for the dialog to be answered.
TEST_F(FakeWriterTest, ACancelWhilePkexecWaitsForThePasswordEndsItAtOnce) {
  const std::filesystem::path waiting = dir() / "waiting";
  const std::filesystem::path dialog = dir() / "dialog";
  ASSERT_EQ(::mkfifo(waiting.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dialog.c_str(), 0600), 0);
  // Says that it waits, then waits on a dialog nobody answers: opening a FIFO with no writer.
  install_.launcher = script("launcher", "echo > '" + waiting.string() + "'; read -r answer < '" +
                                             dialog.string() + "'; exec \"$@\"");
  writer("read -r request; echo '{\"result\":{}}'");
  std::optional<Result<Json>> answer;
  std::thread flash([&] { answer = run(); });
  std::ifstream(waiting).get();
  cancel_.request();
  flash.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind(), ErrorKind::FlashCanceled);
}

// Ctrl-C at pkexec's password prompt in a terminal: pkexec ends, interrupted, without the writer.
TEST_F(FakeWriterTest, ACancelAtThePasswordPromptIsACancel) {
  install_.launcher = script("launcher", "exit 130");
  writer("exit 0");
  cancel_.request();
  const Result<Json> answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ErrorKind::FlashCanceled);
}

TEST_F(FakeWriterTest, FailuresWithoutAnAnswerAreNamed) {
  struct Case {
    std::string launcher;
    std::string writer;
    std::string message;
  };
  // In the first two cases the launcher ends without running the writer. In the third the writer
  // ends with code 3 and no answer, so its code and standard error make the message. In the last
  // its own error line is passed on without the pkexec prefix.
  const Case cases[] = {
      {"exit 126", "", "Failed to run `pkexec (write cards)`: the password dialog was dismissed"},
      {"echo 'Error executing command as another user: Not authorized' >&2; exit 127", "",
       "Failed to run `pkexec (write cards)`: polkit does not allow this user to write cards"},
      {"exec \"$@\"", "read -r request; echo 'out of memory' >&2; exit 3",
       "Failed to run `pkexec (write cards)`: the card writer ended without an answer (exit code "
       "3): out of memory"},
      {"exec \"$@\"",
       "read -r request; echo '{\"error\":\"Verification failed: mismatch at byte 7\"}'",
       "Verification failed: mismatch at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    install_.launcher = script("launcher", c.launcher);
    writer(c.writer.empty() ? "exit 0" : c.writer);
    const Result<Json> answer = run();
    ASSERT_FALSE(answer);
    // Only the beginning is compared, since a refusal goes on to say that nothing was written to
    // the card.
    EXPECT_EQ(answer.error().message().substr(0, c.message.size()), c.message);
  }
}

// Whether the window can have cards written decides whether it offers to flash at all.
TEST_F(FakeWriterTest, TheWriterIsReadyOnlyWithItsActionNamingIt) {
  writer("exit 0");
  EXPECT_TRUE(card_writer_ready(install_));
  EXPECT_EQ(linux_relaunch_as_admin(false, install_), RelaunchOutcome::AlreadyElevated);

  CardWriterInstall other_action = install_;
  other_action.policy_file = dir() / "other.policy";
  write_file(other_action.policy_file,
             "<annotate key=\"org.freedesktop.policykit.exec.path\">/usr/bin/varnok-flasher"
             "</annotate>");
  CardWriterInstall no_writer = install_;
  no_writer.writer = dir() / "missing";
  for (const CardWriterInstall& install : {other_action, no_writer}) {
    EXPECT_FALSE(card_writer_ready(install));
    EXPECT_FALSE(can_write_cards(false, install));
    EXPECT_TRUE(can_write_cards(true, install));
    const Result<RelaunchOutcome> relaunch = linux_relaunch_as_admin(false, install);
    ASSERT_FALSE(relaunch);
    EXPECT_NE(relaunch.error().message().find("install the Varnok Flasher package, or run this "
                                              "program as root"),
              std::string::npos);
    // Nothing is started when there is no writer to start.
    EXPECT_FALSE(PkexecCardWriter(install).run("start_flash", Json::object(), events_, cancel_));
  }
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace varnok
