/*
 * Broadcasts a job's progress as a D-Bus signal for docks on the session bus. Each job gets a
 * watch that shows the bar when it is built, updates it as the percentage changes and hides it at
 * the job's end. Every signal carries the full state, so a listener can start at any point.
 */
#include "platform/linux/launcher_entry.h"

#include <cmath>

#include "platform/linux/gio_ptr.h"

namespace varnok {
namespace {

constexpr const char* kObjectPath = "/com/morvane/varnokflasher/launcher";

class LauncherProgress final : public JobWatch {
 public:
  LauncherProgress(GioPtr<GDBusConnection> bus, std::string app_uri)
      : bus_(std::move(bus)), app_uri_(std::move(app_uri)) {
    update(0, true, false);
  }

  // A dock redraws on every signal: one per whole percent is all it can show.
  void progressed(double fraction) noexcept override {
    const int percent = static_cast<int>(std::floor(fraction * 100));
    // Fractions 0.503 and 0.509 both floor to 50, so the second sends nothing. The field starts at
    // 0 to match the signal the constructor has sent.
    if (percent == shown_percent_)
      return;
    shown_percent_ = percent;
    update(fraction, true, false);
  }

  // A failed job asks for the person's attention; any end takes the bar away.
  void ended(const JobEnd& end) noexcept override {
    update(0, false, end.outcome == JobOutcome::Failed);
    ended_ = true;
  }

  ~LauncherProgress() override {
    // A watch dropped without an end still takes its bar away. After ended() this must not run, as
    // it would withdraw the urgent mark of a failed job.
    if (!ended_)
      update(0, false, false);
  }

 private:
  void update(double progress, bool visible, bool urgent) noexcept {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(urgent));
    g_dbus_connection_emit_signal(
        bus_.get(), nullptr, kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", app_uri_.c_str(), &properties), nullptr);
    // Emitting only queues the signal; the flush gets it out even if the program exits right
    // after.
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  }

  GioPtr<GDBusConnection> bus_;
  std::string app_uri_;
  int shown_percent_ = 0;
  bool ended_ = false;
};

class LauncherEntry final : public JobWatcher {
 public:
  explicit LauncherEntry(std::string desktop_file_id)
      : app_uri_("application://" + std::move(desktop_file_id)) {}

  std::unique_ptr<JobWatch> watch(LongJob) noexcept override {
    GioPtr<GDBusConnection> bus = connect_to_bus(G_BUS_TYPE_SESSION);
    // Without a session bus the job gets no watch, so the caller must accept null.
    if (!bus)
      return nullptr;
    return std::make_unique<LauncherProgress>(std::move(bus), app_uri_);
  }

 private:
  std::string app_uri_;
};

}  // namespace

std::shared_ptr<JobWatcher> make_launcher_progress(std::string desktop_file_id) {
  return std::make_shared<LauncherEntry>(std::move(desktop_file_id));
}

}  // namespace varnok
