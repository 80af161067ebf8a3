#include "host/webview2/startup_retry.h"

namespace varnok::host {

bool data_folder_in_use(HRESULT failure) {
  switch (failure) {
    // A browser process of another copy runs on the folder with other options (elevation).
    case HRESULT_FROM_WIN32(ERROR_INVALID_STATE):
    // Its files are still open or locked.
    case E_ACCESSDENIED:
    case HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION):
    case HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION):
    case HRESULT_FROM_WIN32(ERROR_BUSY):
      return true;
    default:
      return false;
  }
}

bool StartupRetry::should_retry(HRESULT failure, Clock::time_point now) const {
  return data_folder_in_use(failure) && now - first_ < kBudget;
}

}  // namespace varnok::host
