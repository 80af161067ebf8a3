#include "core/app/cards_in_use.h"

namespace varnok {

struct CardsInUse::Claim::Cards {
  std::mutex lock;
  std::set<std::string> devices;
};

CardsInUse::CardsInUse() : cards_(std::make_shared<Claim::Cards>()) {}

std::unique_ptr<CardsInUse::Claim> CardsInUse::claim(const std::string& device,
                                                     const std::optional<std::string>& identity) {
  std::string key = identity && !identity->empty() ? "medium " + *identity : "device " + device;
  std::lock_guard guard(cards_->lock);
  if (!cards_->devices.insert(key).second)
    return nullptr;
  return std::unique_ptr<Claim>(new Claim(cards_, std::move(key)));
}

bool CardsInUse::any() const {
  std::lock_guard guard(cards_->lock);
  return !cards_->devices.empty();
}

CardsInUse::Claim::~Claim() {
  std::lock_guard guard(cards_->lock);
  cards_->devices.erase(key_);
}

std::string card_in_use_message(const std::string& device) {
  return "The SD card " + device + " is already being flashed.";
}

}  // namespace varnok
