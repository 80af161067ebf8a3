// The desktop services a long job talks to, reached through the program's own code on private
// buses where python-dbusmock plays logind and the notification daemon
// (tests/linux/desktop_bus_services.py runs these cases; elsewhere they are skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/event_sink.h"
#include "core/app/job_watch.h"
#include "platform/linux/desktop_notifier.h"
#include "platform/linux/gio_ptr.h"
#include "platform/linux/launcher_entry.h"
#include "platform/linux/logind_inhibitor.h"

namespace varnok {
namespace {

// One row of logind's ListInhibitors reply, without the user and process ids.
struct Inhibitor {
  std::string what, who, why, mode;
};

// Holds one connection to each bus and asks the mocked services what they saw: which locks are
// held now, and which notifications were requested since the last look.
class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before any connection is made, so that a run without the mocks never touches
    // the real desktop's buses. A skip in SetUp also keeps the test body from running.
    if (std::getenv("VARNOK_DESKTOP_BUS_MOCKS") == nullptr)
      GTEST_SKIP() << "needs the mocked buses of tests/linux/desktop_bus_services.py";
    system_ = connect_to_bus(G_BUS_TYPE_SYSTEM);
    session_ = connect_to_bus(G_BUS_TYPE_SESSION);
    ASSERT_TRUE(system_ && session_);
  }

  // Blocks for at most 5000 ms. The error details are dropped, so a failed call shows up just as a
  // null result, which the callers that read the reply test for.
  GVariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* method, GVariant* arguments) {
    return GVariantPtr(g_dbus_connection_call_sync(bus, name, path, interface, method, arguments,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                   nullptr));
  }

  // A failed call gives an empty list, which the tests' demand for exactly one held lock turns
  // into a failure.
  std::vector<Inhibitor> inhibitors() {
    const GVariantPtr reply =
        call(system_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
             "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
    std::vector<Inhibitor> found;
    if (!reply)
      return found;
    GVariantIter* rows = nullptr;
    g_variant_get(reply.get(), "(a(ssssuu))", &rows);
    const char *what, *who, *why, *mode;
    guint32 user, process;
    // The &s formats lend pointers into the reply instead of copying, so the strings are copied
    // into the row while the reply is still alive. The two ids are read because the format has to
    // match the whole row.
    while (g_variant_iter_next(rows, "(&s&s&s&suu)", &what, &who, &why, &mode, &user, &process))
      found.push_back({what, who, why, mode});
    g_variant_iter_free(rows);
    return found;
  }

  // logind notices a released lock when its end of the descriptor hangs up.
  bool inhibitors_gone() {
    // Up to 100 looks with 20 ms between them give logind about two seconds, plus the time of the
    // calls themselves.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (inhibitors().empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The summaries of the notifications the daemon was asked to show, and forgets them.
  std::vector<std::string> take_notifications() {
    // The mock records the method calls it receives. Reading the record and then clearing it means
    // that the next call reports just what came later.
    const char* path = "/org/freedesktop/Notifications";
    const GVariantPtr reply =
        call(session_.get(), "org.freedesktop.Notifications", path, "org.freedesktop.DBus.Mock",
             "GetMethodCalls", g_variant_new("(s)", "Notify"));
    std::vector<std::string> summaries;
    if (reply) {
      GVariantIter* calls = nullptr;
      g_variant_get(reply.get(), "(a(tav))", &calls);
      guint64 time;
      GVariantIter* arguments = nullptr;
      // Each row holds a time and the list of arguments. The iterator over the arguments is newly
      // allocated for each row, so it is freed inside the loop.
      while (g_variant_iter_next(calls, "(tav)", &time, &arguments)) {
        std::vector<GVariantPtr> values;
        while (GVariant* value = g_variant_iter_next_value(arguments))
          values.emplace_back(value);
        // The summary is the fourth argument of Notify, after the application name, the replaced
        // id and the icon. The list holds boxed variants, so the value has to be unwrapped before
        // its string can be read.
        if (values.size() > 3) {
          const GVariantPtr summary(g_variant_get_variant(values[3].get()));
          summaries.emplace_back(g_variant_get_string(summary.get(), nullptr));
        }
        g_variant_iter_free(arguments);
      }
      g_variant_iter_free(calls);
    }
    call(session_.get(), "org.freedesktop.Notifications", path, "org.freedesktop.DBus.Mock",
         "ClearCalls", nullptr);
    return summaries;
  }

  GioPtr<GDBusConnection> system_;
  GioPtr<GDBusConnection> session_;
};

// For jobs whose events don't matter to the test: whatever is emitted is dropped.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

// Gives a fake job's result for the wanted outcome. Canceled and Failed are both errors to the
// caller and differ just in which AppError they carry.
Result<StartFlashResult> outcome_of(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::Succeeded:
      return StartFlashResult{std::nullopt, true};
    case JobOutcome::Canceled:
      return fail(AppError::flash_canceled());
    case JobOutcome::Failed:
      break;
  }
  return fail(AppError::verification("block 3 reads back block 7"));
}

// A flash holds logind's lock from its start to its end, however it ends, and gives it back.
TEST_F(DesktopBus, AFlashHoldsTheSleepLockUntilItEnds) {
  for (const JobOutcome outcome :
       {JobOutcome::Succeeded, JobOutcome::Failed, JobOutcome::Canceled}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    std::vector<Inhibitor> held;
    CommandBodies bodies;
    // The fake flash looks at the lock list from inside the job, the one moment at which the lock
    // must be held.
    bodies.start_flash = [&](const StartFlashRequest&, EventSink&, CardClaim) {
      held = inhibitors();
      return outcome_of(outcome);
    };
    // The body has to be set before this call, and the job started after it, for the watch to
    // surround the job.
    watch_long_jobs(bodies, make_logind_inhibitor());
    NoEvents events;
    bodies.start_flash(StartFlashRequest{}, events, nullptr);
    // An assertion that stops the test, since the lines below index the first element.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "sleep:idle");
    EXPECT_EQ(held[0].who, "Varnok Flasher");
    EXPECT_EQ(held[0].why, "Writing an SD card");
    EXPECT_EQ(held[0].mode, "block");
    // The watched bodies are still in scope here, so the lock has to be released by the end of the
    // job and not by their destruction.
    EXPECT_TRUE(inhibitors_gone());
  }
}

TEST_F(DesktopBus, ADownloadHoldsTheSleepLockWithItsOwnReason) {
  std::vector<Inhibitor> held;
  CommandBodies bodies;
  bodies.download_varnok_version = [&](const DownloadVersionRequest&, EventSink&) {
    held = inhibitors();
    // The result type is spelled out because the lambda would otherwise take the type that fail
    // returns.
    return Result<DownloadVersionResult>(fail(AppError::download_canceled()));
  };
  watch_long_jobs(bodies, make_logind_inhibitor());
  NoEvents events;
  bodies.download_varnok_version(DownloadVersionRequest{}, events);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].why, "Downloading an image");
  EXPECT_TRUE(inhibitors_gone());
}

// Focus silences both success and failure. A canceled job stays silent even without focus, as the
// last case shows.
TEST_F(DesktopBus, TheEndIsNotifiedOnlyWhileTheWindowIsNotFocused) {
  struct Case {
    bool focused;
    JobOutcome outcome;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true, JobOutcome::Succeeded, {}},
      {true, JobOutcome::Failed, {}},
      {false, JobOutcome::Succeeded, {"SD card ready"}},
      {false, JobOutcome::Failed, {"Flashing failed"}},
      {false, JobOutcome::Canceled, {}},
  };
  // Clears what earlier tests left in the mock's record, which would otherwise be counted in the
  // first case.
  take_notifications();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.focused << " " << static_cast<int>(c.outcome));
    CommandBodies bodies;
    bodies.start_flash = [&](const StartFlashRequest&, EventSink&, CardClaim) {
      return outcome_of(c.outcome);
    };
    watch_long_jobs(bodies, make_desktop_notifier([&] { return c.focused; }));
    NoEvents events;
    bodies.start_flash(StartFlashRequest{}, events, nullptr);
    // Reading also clears the record, so each case starts from an empty one.
    EXPECT_EQ(take_notifications(), c.expected);
  }
}

// The dock's bar follows the whole flash: the progress a job's events report reaches the
// LauncherEntry signal, and the bar is taken away at the end.
TEST_F(DesktopBus, TheLauncherSignalCarriesTheFlashProgress) {
  // GDBus delivers signals to the context that was the thread's default at the time of
  // subscribing. With its own context, the test decides when the callback runs, and it runs on
  // this thread, so the updates need no lock.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The message bus flag makes the connection introduce itself to the bus and get a name, which it
  // needs before the bus will route signals to it.
  const GioPtr<GDBusConnection> listener(g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  ASSERT_TRUE(listener);
  struct Update {
    std::string app;
    double progress;
    bool visible;
  };
  std::vector<Update> updates;
  // The null sender and path match any sender and object. Subscribing sends the match rule without
  // waiting for an answer; the GetId call below goes over the same connection after it, so its
  // reply shows that the bus has already handled the rule.
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener.get(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        const char* app = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
        // g_variant_lookup leaves its target alone when a key is absent, so -1 and false remain
        // for a property the signal did not carry.
        Update update{app, -1, false};
        g_variant_lookup(properties, "progress", "d", &update.progress);
        g_variant_lookup(properties, "progress-visible", "b", &update.visible);
        g_variant_unref(properties);
        static_cast<std::vector<Update>*>(data)->push_back(update);
      },
      &updates, nullptr);
  // The match rule must be in place before the job sends.
  call(listener.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
       "GetId", nullptr);

  CommandBodies bodies;
  bodies.start_flash = [](const StartFlashRequest&, EventSink& events, CardClaim) {
    // One event halfway through the verify pass. With the update at the start and the one at the
    // end, three signals are expected.
    send_event(events, FlashProgressEvent{"verify", "Verifying written image", 50, 100, 50});
    return Result<StartFlashResult>(StartFlashResult{std::nullopt, true});
  };
  watch_long_jobs(bodies, make_launcher_progress("com.morvane.varnokflasher.desktop"));
  NoEvents events;
  bodies.start_flash(StartFlashRequest{}, events, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The iteration does not block, so the deadline is still checked when no signal arrives. After a
  // timeout the count below reports the shortage.
  while (updates.size() < 3 && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(context, FALSE);
  // The callback holds a pointer to the local vector, so the subscription ends before the context
  // and the vector go away.
  g_dbus_connection_signal_unsubscribe(listener.get(), subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  ASSERT_EQ(updates.size(), 3u);
  for (const Update& update : updates)
    EXPECT_EQ(update.app, "application://com.morvane.varnokflasher.desktop");
  EXPECT_TRUE(updates[0].visible);
  EXPECT_DOUBLE_EQ(updates[0].progress, 0.0);
  // Halfway through the verify pass: the image check and the write are behind it.
  EXPECT_TRUE(updates[1].visible);
  EXPECT_NEAR(updates[1].progress, 0.76, 0.001);
  EXPECT_FALSE(updates[2].visible);
}

}  // namespace
}  // namespace varnok
