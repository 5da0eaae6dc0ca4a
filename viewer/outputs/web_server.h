// The browser view's server: it listens, takes each connection under the limits
// (outputs/web_limits.h), takes the exchange's news into its change store and the pages'
// state, and ends everything when the run stops. Private to outputs/web*. `start` on the
// output's thread, `run` on the server's own, everything else on the server's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange.h"
#include "messages.h"
#include "outputs/web.h"
#include "outputs/web_limits.h"
#include "outputs/web_net.h"
#include "outputs/web_store.h"

namespace pixrelay::view::web {

class Page;
class Request;

class Server {
 public:
  explicit Server(WebSettings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> start(PictureExchange& exchange);
  void run();
  [[nodiscard]] std::optional<std::string> failure() const { return failure_; }
  void unsubscribe() { subscription_.reset(); }

  // All below on the server's thread.
  void detail(const std::string& text) const {
    if (settings_.verbose) print_message(text);
  }
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] std::uint64_t state_version() const { return state_version_; }
  [[nodiscard]] const Message& state() const { return state_message_; }
  [[nodiscard]] ChangeStore& store() { return store_; }
  void page_opened(const std::shared_ptr<Page>& page);
  void page_closed(const Page* page);
  std::size_t& connections() { return connections_; }
  void count_waiting(const std::string& group, bool more) { limits_.count_waiting(group, more); }
  void count_open(const std::string& group, bool more) { limits_.count_open(group, more); }
  [[nodiscard]] const std::optional<std::string>& frame_ancestors() const {
    return settings_.frame_ancestors;
  }

 private:
  void accept();
  // Makes room for a new connection of `group` under the limits; false when every place is
  // taken by connections that authenticated.
  bool make_room(const std::string& group);
  // Makes room for a new connection of `group` under OPEN_PER_PEER (none is needed for the
  // empty group: not held to it); false when the group's places are all taken by pages and
  // requests being answered.
  bool make_room_in_group(const std::string& group);
  void sweep();
  void on_news();
  void shutdown();

  WebSettings settings_;
  std::optional<std::string> token_;
  std::optional<std::string> failure_;
  // Counted by the connections' destructors, which may run while ioc_ is destroyed: declared
  // before it, so that they outlive it.
  std::size_t connections_ = 0;
  PeerLimits limits_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer sweeper_{ioc_};
  asio::steady_timer accept_pause_{ioc_};
  std::unique_ptr<Subscription> subscription_;
  std::atomic<bool> news_posted_{false};

  bool stopped_ = false;
  ChangeStore store_;
  std::string state_text_;
  Message state_message_;
  std::uint64_t state_version_ = 0;
  std::set<std::shared_ptr<Page>> pages_;
  std::vector<std::weak_ptr<Request>> requests_;  // in the order the connections came
};

}  // namespace pixrelay::view::web
