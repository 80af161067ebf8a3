#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace varnok {

// The cards that flash jobs are writing. Two jobs writing one card would interleave their writes
// and leave neither image on it, so a card is claimed until nothing of its job may write it any
// more; other cards stay free to flash side by side. A card is named by the identity of its
// medium where the request carries one: a device name is not an identity, and another card that
// takes the name of one still being written is free.
class CardsInUse {
 public:
  // Releases its card when destroyed, also after the registry itself is gone.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class CardsInUse;
    struct Cards;
    Claim(std::shared_ptr<Cards> cards, std::string key)
        : cards_(std::move(cards)), key_(std::move(key)) {}
    std::shared_ptr<Cards> cards_;
    std::string key_;
  };

  CardsInUse();

  // Claims the card, or gives nothing while another job holds it.
  std::unique_ptr<Claim> claim(const std::string& device,
                               const std::optional<std::string>& identity);
  // Whether any job is writing a card now.
  bool any() const;

 private:
  std::shared_ptr<Claim::Cards> cards_;
};

// The refusal of a second job for a card that is being written.
std::string card_in_use_message(const std::string& device);

}  // namespace varnok
