/*
 * Keeps per-group connection counts and picks the group that should give one up. The queries only
 * read, so a decision changes nothing until the caller reports the result through the count
 * functions.
 */
#include "outputs/web_limits.h"

#include "outputs/web_access.h"

namespace pixrelay::view::web {

void PeerLimits::count_waiting(const std::string& group, bool more) {
  if (more) {
    ++waiting_[group];
    ++waiting_total_;
    return;
  }
  const auto found = waiting_.find(group);
  if (found == waiting_.end()) return;
  // waiting_total_ must equal the sum of the map's counts, so it drops only after the group is
  // known to be there.
  --waiting_total_;
  if (--found->second == 0) waiting_.erase(found);
}

void PeerLimits::count_open(const std::string& group, bool more) {
  if (more) {
    ++open_[group];
    return;
  }
  const auto found = open_.find(group);
  // The order of the && matters: the count is lowered only for a group that was found.
  if (found != open_.end() && --found->second == 0) open_.erase(found);
}

std::size_t PeerLimits::waiting(const std::string& group) const {
  const auto found = waiting_.find(group);
  return found == waiting_.end() ? 0 : found->second;
}

std::size_t PeerLimits::open(const std::string& group) const {
  const auto found = open_.find(group);
  return found == open_.end() ? 0 : found->second;
}

bool PeerLimits::group_full(const std::string& group) const {
  return !group.empty() && open(group) >= OPEN_PER_PEER;
}

std::optional<PeerLimits::Yield> PeerLimits::waiting_to_yield(const std::string& group,
                                                              std::size_t connections) const {
  const std::size_t of_peer = waiting(group);
  if (of_peer >= WAITING_PER_PEER) {
    if (group.empty()) return std::nullopt;
    return Yield{.group = group, .why = std::to_string(of_peer) + " connections of its peer"};
  }
  // The group is within its own limit here; with 63 waiting and 255 open, nobody yields.
  if (waiting_total_ < WAITING_LIMIT && connections < MAX_CONNECTIONS) return std::nullopt;
  std::size_t most = 0;
  std::string from;
  for (const auto& [other, count] : waiting_) {
    // On a tie the first group in map order is kept.
    if (count > most) {
      most = count;
      from = other;
    }
  }
  if (from.empty()) return std::nullopt;
  return Yield{.group = from, .why = std::to_string(waiting_total_) + " connections"};
}

}  // namespace pixrelay::view::web
