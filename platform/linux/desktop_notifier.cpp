/*
 * Sends a desktop notification over the session bus when a job ends while the program's window is
 * not focused. The notifier makes one watch per job, each with its own copy of the focus check;
 * when the job ends, the watch asks outcome_notice for a text and sends it if there is one.
 * Without a bus or a notification service the end passes silently.
 */
#include "platform/linux/desktop_notifier.h"

#include "core/app/job_outcome_text.h"
#include "platform/linux/gio_ptr.h"

namespace varnok {
namespace {

constexpr const char* kDesktopEntry = "com.morvane.varnokflasher";
// In milliseconds. The call is synchronous, so this bounds how long the thread that reports a
// job's end can be held up.
constexpr int kCallTimeoutMs = 3000;
// The notification specification's urgency levels.
constexpr unsigned char kNormalUrgency = 1;
constexpr unsigned char kCriticalUrgency = 2;

void send_notification(const OutcomeNotice& notice) {
  const GioPtr<GDBusConnection> bus = connect_to_bus(G_BUS_TYPE_SESSION);
  if (!bus)
    return;
  // g_variant_new below consumes this builder, so it needs no clearing. In that call 0 asks for a
  // new notification instead of replacing one, the null stands for an empty action list, and -1
  // leaves the display time to the service.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
  g_variant_builder_add(&hints, "{sv}", "urgency",
                        g_variant_new_byte(notice.failed ? kCriticalUrgency : kNormalUrgency));
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Varnok Flasher", 0U, kDesktopEntry, notice.title.c_str(),
                    notice.body.c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  // No notification service: the window's own result dialog still waits for the person.
}

class NoticeAtEnd final : public JobWatch {
 public:
  NoticeAtEnd(LongJob job, std::function<bool()> window_focused)
      : job_(job), window_focused_(std::move(window_focused)) {}

  void ended(const JobEnd& end) noexcept override {
    // Asked when the job ends, not when it starts, since the person may have switched windows
    // meanwhile.
    if (window_focused_())
      return;
    if (const std::optional<OutcomeNotice> notice = outcome_notice(job_, end))
      send_notification(*notice);
  }

 private:
  LongJob job_;
  std::function<bool()> window_focused_;
};

class DesktopNotifier final : public JobWatcher {
 public:
  explicit DesktopNotifier(std::function<bool()> window_focused)
      : window_focused_(std::move(window_focused)) {}

  std::unique_ptr<JobWatch> watch(LongJob job) noexcept override {
    return std::make_unique<NoticeAtEnd>(job, window_focused_);
  }

 private:
  std::function<bool()> window_focused_;
};

}  // namespace

std::shared_ptr<JobWatcher> make_desktop_notifier(std::function<bool()> window_focused) {
  return std::make_shared<DesktopNotifier>(std::move(window_focused));
}

}  // namespace varnok
