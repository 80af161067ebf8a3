#include "platform/linux/logind_inhibitor.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/linux/gio_ptr.h"
#include "platform/linux/linux_unique_fd.h"

namespace varnok {
namespace {

// A missing or stuck logind must not hold up the job it would have protected.
constexpr int kCallTimeoutMs = 3000;

const char* reason_of(LongJob job) {
  return job == LongJob::Flash ? "Writing an SD card" : "Downloading an image";
}

// logind keeps the lock while any copy of the descriptor it handed out is open.
class InhibitorLock final : public JobWatch {
 public:
  explicit InhibitorLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

UniqueFd take_inhibitor_lock(LongJob job) {
  const GioPtr<GDBusConnection> bus = connect_to_bus(G_BUS_TYPE_SYSTEM);
  if (!bus)
    return UniqueFd();
  GUnixFDList* received = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Varnok Flasher", reason_of(job), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &received, nullptr,
      nullptr));
  const GioPtr<GUnixFDList> descriptors(received);
  if (!reply || !descriptors)
    return UniqueFd();
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  return UniqueFd(g_unix_fd_list_get(descriptors.get(), index, nullptr));
}

class LogindInhibitor final : public JobWatcher {
 public:
  std::unique_ptr<JobWatch> watch(LongJob job) noexcept override {
    return std::make_unique<InhibitorLock>(take_inhibitor_lock(job));
  }
};

}  // namespace

std::shared_ptr<JobWatcher> make_logind_inhibitor() {
  return std::make_shared<LogindInhibitor>();
}

}  // namespace varnok
