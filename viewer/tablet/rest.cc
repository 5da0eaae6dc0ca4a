#include "tablet/rest.h"

namespace pixrelay::view {

RestStep RestPlan::step(Clock::time_point now, Clock::time_point active, std::uint64_t passes,
                        bool drained, std::uint64_t changes) {
  if (!settings_.enabled) return RestStep::none;
  // A change said before the rest (or during a look) is no reason for another look.
  const bool changed = changes != changes_seen_;
  changes_seen_ = changes;
  switch (state_) {
    case State::awake:
      if (now - active < settings_.after) return RestStep::none;
      state_ = State::resting;
      rested_at_ = now;
      next_look_ = now + settings_.check;
      next_renew_ = now + REST_RENEW;
      return RestStep::rest;
    case State::resting:
      if (active > rested_at_) {
        state_ = State::awake;
        return RestStep::wake;
      }
      if (changed) next_look_ = now;
      if (now >= next_look_ && drained) {
        state_ = State::looking;
        look_from_ = passes;
        look_until_ = now + REST_LOOK_LIMIT;
        return RestStep::look;
      }
      if (now >= next_renew_) {
        next_renew_ = now + REST_RENEW;
        return RestStep::rest;
      }
      return RestStep::none;
    case State::looking:
      if (active > rested_at_) {
        state_ = State::awake;
        return RestStep::wake;
      }
      // Passes after going on: those ended by bytes read before the pause and the one torn
      // across it are old; the last is read whole after it.
      if (passes >= look_from_ + settings_.look_passes || now >= look_until_) {
        state_ = State::resting;
        next_look_ = now + settings_.check;
        next_renew_ = now + REST_RENEW;
        return RestStep::rest;
      }
      return RestStep::none;
  }
  return RestStep::none;
}

std::string rest_line(RestStep step) {
  switch (step) {
    case RestStep::rest:
      return "rest\n";
    case RestStep::look:
    case RestStep::wake:
      return "wake\n";
    case RestStep::none:
      break;
  }
  return "";
}

}  // namespace pixrelay::view
