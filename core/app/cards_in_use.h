#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace varnok {

// The cards that flash jobs are writing. Two jobs writing one card would interleave their writes
// and leave neither image on it, so a card is claimed until nothing of its job may write it any
// more; other cards stay free to flash side by side. Two claims are for one card when both carry
// an identity and it is the same (a device name is not an identity: another card that takes the
// name of one still being written is free), or, where either carries none, when their device
// names are the same.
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
    Claim(std::shared_ptr<Cards> cards, std::uint64_t number)
        : cards_(std::move(cards)), number_(number) {}
    std::shared_ptr<Cards> cards_;
    std::uint64_t number_;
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
