#pragma once

#include <string>
#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// An Io error that says which operation on which object failed, for example
// "cannot unmount /run/varnok-flasher/mount-x1: Device or resource busy (os error 16)".
AppError linux_os_error(std::string_view what, int code);
IoError linux_io_error(std::string_view what, int code);

// The same for an operation on a disk or a card: where the system refused it for lack of rights,
// the text says that writing a card needs administrator rights and how to get them.
AppError linux_disk_error(std::string_view what, int code);
IoError linux_disk_io_error(std::string_view what, int code);

// The disk is held by something this program must not take from under its user; `why` names it.
AppError disk_in_use_error(const std::string& disk_path, const std::string& why);

}  // namespace varnok
