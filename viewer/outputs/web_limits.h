// How many connections the browser view holds, and whose gives way when a new one comes: the
// counts per peer group (peer_group) and the rules, apart from the sockets, so that they can be
// tested alone. Used on the server's thread only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace pixrelay::view::web {

/// The most connections (pages and plain requests) open at once, so that whoever can reach the
/// port cannot make the viewer hold an unbounded number.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
/// Connections that have not yet made a request that passed the token (or, on the loopback
/// address, the Host) check: at most this many of one peer (peer_group), and of all peers
/// together, so that one peer's idle or trickling sockets cannot take the places of others'
/// pages, and the rest of MAX_CONNECTIONS stays for those that authenticate. A new connection
/// beyond either limit takes the place of the oldest waiting one of the peer (of the peer with
/// the most, for the second), which has had the longest to send its head.
inline constexpr std::size_t WAITING_PER_PEER = 8;
inline constexpr std::size_t WAITING_LIMIT = 64;

/// The waiting connections (not yet past the access check) and the open ones, per peer group.
class PeerLimits {
 public:
  /// One more (`more`) or one fewer connection of `group` waiting; one fewer of a group with
  /// none is ignored.
  void count_waiting(const std::string& group, bool more);
  /// The same for the open connections (OPEN_PER_PEER).
  void count_open(const std::string& group, bool more);

  [[nodiscard]] std::size_t waiting(const std::string& group) const;
  [[nodiscard]] std::size_t waiting_total() const { return waiting_total_; }
  [[nodiscard]] std::size_t open(const std::string& group) const;

  /// Whether a new connection of `group` finds its group's OPEN_PER_PEER places taken, so that
  /// one of the group's idle connections has to give way (or the new one is closed). Never for
  /// the empty group, which is not held to it.
  [[nodiscard]] bool group_full(const std::string& group) const;

  /// Whose waiting connection gives way to a new one of `group` while `connections` are open:
  /// the group's own beyond WAITING_PER_PEER, else the group with the most waiting once
  /// WAITING_LIMIT are waiting or MAX_CONNECTIONS are open. `why` says how many were waiting,
  /// for the note ("8 connections of its peer", "64 connections"). None: nobody needs to.
  struct Yield {
    std::string group;
    std::string why;
  };
  [[nodiscard]] std::optional<Yield> waiting_to_yield(const std::string& group,
                                                      std::size_t connections) const;

 private:
  std::map<std::string, std::size_t> waiting_;  // only groups with some
  std::size_t waiting_total_ = 0;
  std::map<std::string, std::size_t> open_;  // only groups with some
};

}  // namespace pixrelay::view::web
