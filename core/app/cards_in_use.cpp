/*
 * Keeps a table of the cards being flashed and refuses a second claim on one of them with null.
 * Destroying a claim removes its entry, and one mutex guards the table throughout.
 */
#include "core/app/cards_in_use.h"

#include <map>

namespace varnok {

namespace {

struct ClaimedCard {
  std::string device;
  std::optional<std::string> identity;

  // Known identities decide over device names: the same name with two different identities counts
  // as two cards.
  bool same_card(const ClaimedCard& other) const {
    if (identity && other.identity)
      return *identity == *other.identity;
    return device == other.device;
  }
};

}  // namespace

struct CardsInUse::Claim::Cards {
  std::mutex lock;
  std::uint64_t next_number = 0;
  std::map<std::uint64_t, ClaimedCard> claimed;
};

CardsInUse::CardsInUse() : cards_(std::make_shared<Claim::Cards>()) {}

std::unique_ptr<CardsInUse::Claim> CardsInUse::claim(const std::string& device,
                                                     const std::optional<std::string>& identity) {
  // An empty identity counts as unknown; otherwise two cards without one would match each other.
  ClaimedCard card{device, identity && !identity->empty() ? identity : std::nullopt};
  std::lock_guard guard(cards_->lock);
  for (const auto& [number, claimed] : cards_->claimed) {
    if (claimed.same_card(card))
      return nullptr;
  }
  // Numbers are not reused, so a claim's destructor erases its own entry.
  const std::uint64_t number = cards_->next_number++;
  cards_->claimed.emplace(number, std::move(card));
  return std::unique_ptr<Claim>(new Claim(cards_, number));
}

bool CardsInUse::any() const {
  std::lock_guard guard(cards_->lock);
  return !cards_->claimed.empty();
}

CardsInUse::Claim::~Claim() {
  std::lock_guard guard(cards_->lock);
  cards_->claimed.erase(number_);
}

std::string card_in_use_message(const std::string& device) {
  return "The SD card " + device + " is already being flashed.";
}

}  // namespace varnok
