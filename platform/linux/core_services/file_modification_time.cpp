#include "core/image/file_modification_time.h"

#include <system_error>

#include "core/image/system_io_error.h"

namespace varnok {

// libstdc++ reads the nanosecond modification time of stat here.
Result<std::filesystem::file_time_type> file_modification_time(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path, error);
  if (error)
    return fail(AppError::io(system_io_error(error)));
  return modified;
}

}  // namespace varnok
