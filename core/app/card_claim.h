#pragma once

#include <map>
#include <memory>
#include <string>

namespace varnok {

// What keeps a second flash of a card out: the flash body hands it to whatever writes the card,
// which drops it once it lets go of the card, also when that is after the body returned.
using CardClaim = std::shared_ptr<const void>;

// The claims of a run's cards, by the card's device name.
using CardClaims = std::map<std::string, CardClaim>;

}  // namespace varnok
