/*
 * Words the refusal of a card that is already locked, as an invalid-input error that names the
 * device and tells the user to wait.
 */
#include "core/storage/card_lock.h"

namespace varnok {

AppError card_being_flashed_error(std::string_view target_device) {
  return AppError::invalid_input("The SD card " + std::string(target_device) +
                                 " is in use: another flash of this card is running, in this or "
                                 "another program, or a disk tool has locked it; wait for it to "
                                 "end and try again.");
}

}  // namespace varnok
