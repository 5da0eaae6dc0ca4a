#include "tablet/rest.h"

namespace pixrelay::view {

RestStep RestPlan::step(Clock::time_point now, Clock::time_point active, std::uint64_t passes,
                        bool drained) {
  if (!settings_.enabled) return RestStep::none;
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

std::string rest_controller_script() {
  // The lease: each "rest" stops pixrelay and starts a timer that lets it go on after a few
  // seconds; the next "rest" replaces the timer. The timer's sleep is a process of its own, so
  // it runs with its descriptors closed: it must not hold the ssh channel open. A timer that has
  // run out may have been reaped and its id given to another process (the tablet's ids wrap at
  // 32768): it is ended only while it is still this shell's child.
  std::string script = R"sh(p=$1 t=
untime() {
  [ -n "$t" ] && read -r _ _ _ pp _ 2>/dev/null <"/proc/$t/stat" && [ "$pp" = $$ ] &&
    kill "$t" 2>/dev/null
  t=
}
go() { untime; kill -CONT "$p" 2>/dev/null; }
trap 'go; exit 0' HUP TERM INT PIPE
while read -r l; do
  case $l in
    rest)
      untime
      kill -STOP "$p" 2>/dev/null || exit 0
      (sleep @LEASE@; kill -CONT "$p" 2>/dev/null) </dev/null >/dev/null 2>&1 & t=$!;;
    wake) go;;
  esac
done
go
)sh";
  script.replace(script.find("@LEASE@"), 7, std::to_string(REST_LEASE_SECONDS));
  return script;
}

}  // namespace pixrelay::view
