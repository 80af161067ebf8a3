#pragma once

namespace varnok {

// A backend's exclusive hold on a card, handed to whoever must keep it: the hold lasts as long as
// this object, also after the backend itself is gone.
class TargetHold {
 public:
  virtual ~TargetHold() = default;
};

}  // namespace varnok
