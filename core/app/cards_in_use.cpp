#include "core/app/cards_in_use.h"

namespace varnok {

struct CardsInUse::Claim::Cards {
  std::mutex lock;
  std::set<std::string> devices;
};

CardsInUse::CardsInUse() : cards_(std::make_shared<Claim::Cards>()) {}

std::unique_ptr<CardsInUse::Claim> CardsInUse::claim(const std::string& device) {
  std::lock_guard guard(cards_->lock);
  if (!cards_->devices.insert(device).second)
    return nullptr;
  return std::unique_ptr<Claim>(new Claim(cards_, device));
}

bool CardsInUse::any() const {
  std::lock_guard guard(cards_->lock);
  return !cards_->devices.empty();
}

void CardsInUse::Claim::release() {
  if (!cards_)
    return;
  {
    std::lock_guard guard(cards_->lock);
    cards_->devices.erase(device_);
  }
  cards_.reset();
}

std::string card_in_use_message(const std::string& device) {
  return "The SD card " + device + " is already being flashed.";
}

}  // namespace varnok
