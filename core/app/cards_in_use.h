#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace varnok {

// The cards that running flash jobs are writing. Two jobs writing one card would interleave
// their writes and leave neither image on it, so a card is claimed for the whole job; other cards
// stay free to flash side by side.
class CardsInUse {
 public:
  // Releases its card when destroyed, also after the registry itself is gone.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    // Frees the card now, so that the job's answer may be followed at once by the next job.
    void release();

   private:
    friend class CardsInUse;
    struct Cards;
    Claim(std::shared_ptr<Cards> cards, std::string device)
        : cards_(std::move(cards)), device_(std::move(device)) {}
    std::shared_ptr<Cards> cards_;
    std::string device_;
  };

  CardsInUse();

  // Claims `device`, or gives nothing while another job holds it.
  std::unique_ptr<Claim> claim(const std::string& device);
  // Whether any job is writing a card now.
  bool any() const;

 private:
  std::shared_ptr<Claim::Cards> cards_;
};

// The refusal of a second job for a card that is being written.
std::string card_in_use_message(const std::string& device);

}  // namespace varnok
