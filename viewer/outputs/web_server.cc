/*
 * Accepts the browser view's connections and turns the exchange's news into messages for the open
 * pages. `start` binds the socket, settles the token, prints the addresses and subscribes; it has
 * to succeed before `run`, which uses the subscription at once. `run` then sets off the accept and
 * sweep chains, each of which re-arms itself, and works through the io_context until `shutdown`
 * stops it. The exchange's wake does no more than post `on_news`, so the pages, requests and store
 * are handled on the thread in `run` and need no lock.
 */
#include "outputs/web_server.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "messages.h"
#include "os_text.h"
#include "outputs/web_changes.h"
#include "outputs/web_qr.h"
#include "outputs/web_request.h"
#include "outputs/web_session.h"

namespace pixrelay::view::web {
namespace {

// The brackets keep an IPv6 address's colons apart from the port's: ::1 with port 8080 gives
// [::1]:8080.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string error_text(const error_code& error) {
  if (error.category() == boost::system::system_category()) return os_text(error.value());
  return error.message();
}

// The addresses a server listening on every address is reached at: the computer's own, but
// not its loopback ones (for those no URL with a token is needed).
std::vector<std::string> own_addresses(bool v6_too) {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  // On failure the list stays empty, which `start` answers with the host's name instead.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, so this test has to come before the
    // family is read.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // The socket address is in network byte order and address_v4 takes a host-order number; the
      // IPv6 bytes below are copied in the order they have.
      const asio::ip::address_v4 address(ntohl(v4->sin_addr.s_addr));
      if (!address.is_loopback()) found.push_back(address.to_string());
    } else if (v6_too && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
      const asio::ip::address_v6 address(bytes);
      // A link-local address is reached only with its interface's scope, which this text would not
      // carry.
      if (!address.is_loopback() && !address.is_link_local()) {
        found.push_back("[" + address.to_string() + "]");
      }
    }
  }
  ::freeifaddrs(list);
  return found;
}

// `url` as a QR code on standard error, in colours unless NO_COLOR is set or TERM is "dumb".
void print_qr(const std::string& url) {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR counts as not set.
  const bool plain = (no_color != nullptr && *no_color != '\0') ||
                     (term != nullptr && std::string_view(term) == "dumb");
  const auto code = terminal_qr(url, plain ? QrColours::none : QrColours::ansi);
  if (!code) {
    print_message(code.error());
    return;
  }
  print_message("the first address as a QR code, for a phone's camera:");
  // Whole in one write where standard error takes it so (a terminal does), so that no other
  // thread's line lands inside the code.
  const std::string& text = *code;
  // A write may take only part of the text: `at` moves on by what was taken, and an interrupted
  // write is repeated from the same place.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // standard error is gone: nobody to show it to
    at += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

std::expected<void, std::string> Server::start(PictureExchange& exchange) {
  const std::string where = settings_.address.address.find(':') != std::string::npos
                                ? "[" + settings_.address.address + "]"
                                : settings_.address.address;
  const std::string listening_on = where + ":" + std::to_string(settings_.address.port);
  error_code error;
  // Takes a numeric address only; a host name fails here.
  const auto address = asio::ip::make_address(settings_.address.address, error);
  if (error) return std::unexpected("cannot serve on " + listening_on + ": " + error_text(error));
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(settings_.address.port));
  const auto failed = [&](const error_code& why) {
    return std::unexpected("cannot serve on " + listening_on + ": " + error_text(why));
  };
  if (acceptor_.open(endpoint.protocol(), error)) return failed(error);
  // Has to be set before the bind: it lets a restarted viewer take the port while connections of
  // the last run are still in TIME_WAIT.
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), error)) return failed(error);
  if (acceptor_.bind(endpoint, error)) return failed(error);
  if (acceptor_.listen(asio::socket_base::max_listen_connections, error)) return failed(error);
  // Asked of the socket, not taken from the settings: with port 0 the kernel picks one, and the
  // printed URLs need the real number.
  const unsigned port = acceptor_.local_endpoint(error).port();
  if (error) return failed(error);

  token_ = settings_.token;
  // A token from the settings holds on a loopback address too; one is made up only where other
  // machines can connect.
  if (!token_ && !address.is_loopback()) {
    auto made = make_token();
    if (!made) return std::unexpected(made.error());
    token_ = std::move(*made);
  }
  std::vector<std::string> hosts;
  if (address.is_unspecified()) {
    hosts = own_addresses(address.is_v6());
    if (hosts.empty()) {
      // Zeroed and passed one byte short, so that the name ends in a null even when gethostname
      // cuts it.
      char name[256] = {};
      hosts.push_back(::gethostname(name, sizeof name - 1) == 0 ? name : "localhost");
    }
  } else {
    hosts.push_back(where);
  }
  const std::string query = token_ ? "?token=" + *token_ : "";
  for (const std::string& host : hosts) {
    print_message("the screen is served at http://" + host + ":" + std::to_string(port) + "/" +
                  query);
  }
  if (address.is_unspecified() && ::isatty(STDERR_FILENO) == 1) {
    // Served to other machines: a phone's camera takes the address from the terminal.
    print_qr("http://" + hosts.front() + ":" + std::to_string(port) + "/" + query);
  }
  // Comes last, so that no failure above leaves a subscription behind. The callback holds `this`:
  // the server must outlive the subscription.
  subscription_ = exchange.subscribe({.keep = Keep::newest, .wake = [this] {
                                        // Called with the exchange's lock held: only a post.
                                        if (!news_posted_.exchange(true)) {
                                          // Only the wake that turns the flag from false to true
                                          // posts: ten wakes before `on_news` runs queue one call,
                                          // not ten.
                                          asio::post(ioc_, [this] { on_news(); });
                                        }
                                      }});
  return {};
}

void Server::run() {
  // A name to find the server's thread by (in top, in the benchmark).
  ::pthread_setname_np(::pthread_self(), "pixrelay-web");
  accept();
  sweep();
  // Called directly for what came before the loop ran. If the run is already stopping, this stops
  // ioc_ and the `run` below returns at once.
  on_news();
  ioc_.run();
}

void Server::accept() {
  // One accept is outstanding at a time; the handler starts the next at its end, or through the
  // pause timer after an error.
  acceptor_.async_accept([this](const error_code& error, tcp::socket socket) {
    if (stopped_) return;
    if (error) {
      // Out of descriptors, say: try again a little later rather than spin.
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      accept_pause_.async_wait([this](const error_code& waited) {
        if (!waited && !stopped_) accept();
      });
      return;
    }
    error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = endpoint_text(remote);
    // `peer` and `group` are copied out here because the socket is moved into the request below.
    std::string group = peer_group(remote.address().to_string());
    // A connection from this computer's own address to itself is one of its users or a proxy
    // in front of the viewer, which brings every client: not one peer to be held to its share.
    const std::string capped =
        remote.address() == socket.local_endpoint(ignored).address() ? "" : group;
    // The peer's own share is checked first, so that a connection refused for it does not cost
    // another peer's waiting request its place.
    if (!make_room_in_group(capped)) {
      detail("closed the connection of " + peer + ": " + std::to_string(OPEN_PER_PEER) +
             " connections of its peer are open");
      socket.close(ignored);
    } else if (!make_room(group)) {
      detail("closed the connection of " + peer + ": " + std::to_string(MAX_CONNECTIONS) +
             " connections are open");
      socket.close(ignored);
    } else {
      auto request =
          std::make_shared<Request>(*this, std::move(socket), std::move(peer), std::move(group));
      // A weak reference: the list does not keep a request alive, and `sweep` clears out the
      // entries of those that ended.
      requests_.push_back(request);
      request->read();
    }
    accept();
  });
}

bool Server::make_room_in_group(const std::string& group) {
  if (!limits_.group_full(group)) return true;
  // Goes from the oldest connection on and closes the first idle one of the same group. That one
  // close counts as room; the limit is not asked again.
  for (const auto& held : requests_) {
    const auto request = held.lock();
    if (!request || !request->idle() || request->group() != group) continue;
    detail("closed the connection of " + request->peer() + ": " + std::to_string(OPEN_PER_PEER) +
           " connections of its peer were open, and another came");
    request->close();
    return true;
  }
  return false;
}

bool Server::make_room(const std::string& group) {
  // The limits name the group that should give way, if any, and its oldest request still waiting
  // is closed. If none is found, the plain count below decides.
  if (const auto yield = limits_.waiting_to_yield(group, connections_)) {
    for (const auto& held : requests_) {
      const auto request = held.lock();
      if (!request || !request->waiting() || request->group() != yield->group) continue;
      detail("closed the connection of " + request->peer() + ": " + yield->why +
             " had not asked for anything yet, and another came");
      request->close();
      return true;
    }
  }
  return connections_ < MAX_CONNECTIONS;
}

void Server::sweep() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this](const error_code& error) {
    if (error || stopped_) return;
    const auto now = Clock::now();
    // Collected first, because closing a page erases it from pages_ and would invalidate the
    // iterator of the loop above.
    std::vector<std::shared_ptr<Page>> stalled;
    for (const auto& page : pages_) {
      // `stalled` also records the page's progress, so each page has to be asked at every sweep.
      if (page->stalled(now)) stalled.push_back(page);
    }
    for (const auto& page : stalled) {
      page->close(("it took nothing for " + std::to_string(STALL_LIMIT.count()) + " s").c_str());
    }
    std::erase_if(requests_,
                  [](const std::weak_ptr<Request>& request) { return request.expired(); });
    sweep();
  });
}

void Server::on_news() {
  // Cleared before anything is taken: news that comes during this call then posts another. Cleared
  // at the end, it could wipe out a wake for news not yet taken.
  news_posted_ = false;
  if (stopped_) return;
  if (subscription_->stopping()) {
    shutdown();
    return;
  }
  TakenPicture taken;
  // With no page open the store only remembers the picture and encodes nothing.
  if (subscription_->take(taken)) store_.add(taken.picture, taken.number, !pages_.empty());
  std::vector<PenReport> pens;
  const Picture* picture = store_.newest();
  // The reports are taken before the picture is tested, so those that come before the first
  // picture are dropped, not saved up.
  if (subscription_->take_pen(pens) && picture != nullptr) {
    const bool across = settings_.turn.rotate == 90 || settings_.turn.rotate == 270;
    // A quarter turn swaps the sides: a picture 1872 wide and 1404 high gives a width of 1404 and
    // a height of 1872.
    const std::size_t width = across ? picture->height : picture->width;
    const std::size_t height = across ? picture->width : picture->height;
    const auto message =
        std::make_shared<const std::string>(pen_message(pens, settings_.turn, width, height));
    for (const auto& page : pages_) page->add_pen(message);
  }
  const StreamState state = subscription_->state();
  // The version goes up only when the text differs. A new page starts at version 0, so it is sent
  // the current state once there is one.
  if (std::string text = state_message(state); text != state_text_) {
    state_text_ = std::move(text);
    state_message_ = std::make_shared<const std::string>(state_text_);
    ++state_version_;
  }
  // `pump` only starts a write; a failed one closes its page in a later handler, so pages_ does
  // not change under this loop.
  for (const auto& page : pages_) page->pump();
  if (!state.failure.empty()) shutdown();
}

void Server::page_opened(const std::shared_ptr<Page>& page) {
  pages_.insert(page);
  detail("a page of " + page->peer() + " connected (" + std::to_string(pages_.size()) +
         (pages_.size() == 1 ? " page)" : " pages)"));
}

void Server::page_closed(const Page* page) {
  // The set is ordered by shared_ptr and the caller has a raw pointer, hence the search. A page
  // whose handshake failed was never inserted, and finding nothing is fine.
  const auto found = std::find_if(pages_.begin(), pages_.end(),
                                  [&](const auto& held) { return held.get() == page; });
  if (found != pages_.end()) pages_.erase(found);
}

void Server::shutdown() {
  if (stopped_) return;
  // Set before anything is closed, so that handlers that still run see it and do not re-arm.
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  sweeper_.cancel();
  accept_pause_.cancel();
  // A copy, because each `close` erases its page from pages_ through `page_closed`; it also keeps
  // the pages alive during the loop.
  const auto pages = pages_;
  for (const auto& page : pages) page->close(nullptr);
  pages_.clear();
  for (const auto& held : requests_) {
    if (auto request = held.lock()) request->close();
  }
  requests_.clear();
  // Makes `run` return; handlers still queued are not called but destroyed with ioc_.
  ioc_.stop();
}

}  // namespace pixrelay::view::web
