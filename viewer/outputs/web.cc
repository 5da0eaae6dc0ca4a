#include "outputs/web.h"

#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

// After <utility>: Boost 1.74's asio uses std::exchange without including it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "messages.h"
#include "os_text.h"
#include "outputs/web_changes.h"
#include "outputs/web_page.h"
#include "outputs/web_qr.h"
#include "png_writer.h"

namespace pixrelay::view {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The most connections (pages and plain requests) open at once, so that whoever can reach the
// port cannot make the viewer hold an unbounded number.
constexpr std::size_t MAX_CONNECTIONS = 256;
// Connections that have not yet made a request that passed the token (or, on the loopback
// address, the Host) check: at most this many of one peer (peer_group), and of all peers
// together, so that one peer's idle or trickling sockets cannot take the places of others'
// pages, and the rest of MAX_CONNECTIONS stays for those that authenticate. A new connection
// beyond either limit takes the place of the oldest waiting one of the peer (of the peer with
// the most, for the second), which has had the longest to send its head.
constexpr std::size_t WAITING_PER_PEER = 8;
constexpr std::size_t WAITING_LIMIT = 64;
// What the kernel may hold unsent for one page, as a part of the whole picture's size: the
// kernel doubles the size it is given, so half of it holds about one picture. A page behind a
// slow link then lags by about one picture, not several.
constexpr std::size_t SEND_BUFFER_MIN = 16 * 1024, SEND_BUFFER_MAX = 4 * 1024 * 1024;
// Changes kept for pages that are behind; beyond these a page gets the whole newest picture.
constexpr std::size_t KEPT_CHANGES = 64;
constexpr std::size_t KEPT_CHANGE_BYTES = 8 * 1024 * 1024;
// Pen messages waiting for one page; the oldest give way.
constexpr std::size_t PEN_MESSAGES_PER_PAGE = 16;
// A change that covers more than this part of the picture, or is cut into more rectangles,
// is sent as the whole picture.
constexpr double WHOLE_ABOVE_AREA = 0.5;
constexpr std::size_t WHOLE_ABOVE_RECTS = 400;
// A page that neither reads nor answers a ping for this long (its machine went away without a
// word) is dropped even when nothing is being sent to it.
constexpr std::chrono::seconds PAGE_SILENCE_LIMIT{30};

using Message = std::shared_ptr<const std::string>;

std::string_view view_of(beast::string_view text) { return {text.data(), text.size()}; }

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
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const asio::ip::address_v4 address(ntohl(v4->sin_addr.s_addr));
      if (!address.is_loopback()) found.push_back(address.to_string());
    } else if (v6_too && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
      const asio::ip::address_v6 address(bytes);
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
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // standard error is gone: nobody to show it to
    at += static_cast<std::size_t>(wrote);
  }
}

class Server;

// One page's live connection.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(Server& server, tcp::socket socket, std::string peer, std::string group);
  ~Page();
  void accept(http::request<http::empty_body> request);
  // Sends the next thing the page lacks, unless a message is still on its way.
  void pump();
  void close(const char* why);
  void add_pen(Message message) {
    if (pens_.size() >= PEN_MESSAGES_PER_PAGE) pens_.pop_front();
    pens_.push_back(std::move(message));
  }
  // Called once a second: whether the page has taken nothing of what it is sent for
  // STALL_LIMIT. A page that reads a large picture slowly is taking it: the bytes the kernel
  // holds for it go down.
  [[nodiscard]] bool stalled(Clock::time_point now) {
    int queued = 0;
    if (::ioctl(beast::get_lowest_layer(socket_).native_handle(), SIOCOUTQ, &queued) != 0)
      queued = -1;
    if (!writing_ || queued != last_queued_) {
      last_queued_ = queued;
      last_progress_ = now;
      return false;
    }
    return now - last_progress_ >= STALL_LIMIT;
  }
  [[nodiscard]] const std::string& peer() const { return peer_; }

 private:
  void read();
  // What the page said: "drawn N" once it has drawn picture N (the low 32 bits), "whole" when
  // it could not apply a message and needs the whole picture.
  void heard(std::string_view said);
  void fit_send_buffer(std::size_t picture_bytes);

  Server& server_;
  websocket::stream<tcp::socket> socket_;
  std::string peer_;
  std::string group_;
  beast::flat_buffer incoming_;
  http::request<http::empty_body> upgrade_;
  bool open_ = false;
  bool closed_ = false;
  bool writing_ = false;
  Clock::time_point last_progress_{};
  int last_queued_ = -1;
  Message sending_;
  std::uint64_t picture_ = 0;  // the number of the picture the page has (0: none)
  // A picture message was sent and the page has not yet said it drew it: the next waits, so
  // that a page that draws slowly gets the newest picture when it is ready for one instead of
  // a queue of old ones in its own memory.
  bool awaiting_drawn_ = false;
  std::size_t send_buffer_ = 0;
  std::uint64_t state_ = 0;  // the version of the state it was sent
  std::deque<Message> pens_;
};

// One HTTP connection, until it becomes a page or closes.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(Server& server, tcp::socket socket, std::string peer, std::string group);
  ~Request();
  void read();
  void close();
  // Whether it has not yet made a request that passed the access check (it then counts as
  // waiting, for the peer limits).
  [[nodiscard]] bool waiting() const { return waiting_; }
  [[nodiscard]] const std::string& group() const { return group_; }
  [[nodiscard]] const std::string& peer() const { return peer_; }
  // Whether it is open and reading its next request (a kept-alive connection between requests,
  // or one that has not sent all of its first): nothing of it is lost if it gives way.
  [[nodiscard]] bool idle() const { return reading_ && open_counted_; }

 private:
  void on_read(const error_code& error, std::size_t head_size);
  // No longer waiting: counted out of the peer's waiting connections.
  void stop_waiting();
  // Ends the connection after an answer: no more to send, and what the client still sends is
  // read and dropped for a moment, since closing with unread bytes would reset the connection
  // and could take the answer with it.
  void drain_then_close();
  void drain();
  void handle(http::request<http::empty_body> request);
  template <class Body>
  void send(http::response<Body> response, bool keep_alive);
  void refuse(http::status status, std::string_view why, bool keep_alive);

  Server& server_;
  beast::tcp_stream stream_;
  std::string peer_;
  std::string group_;
  bool waiting_ = true;
  bool open_counted_ = true;  // counted in its group's open connections
  bool reading_ = false;
  std::string input_;  // what came and is not yet handled; at most HEADER_LIMIT bytes
  std::optional<http::request_parser<http::empty_body>> parser_;
};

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
  [[nodiscard]] bool has_picture() const { return picture_ != nullptr; }
  [[nodiscard]] std::uint64_t state_version() const { return state_version_; }
  [[nodiscard]] const Message& state() const { return state_message_; }
  [[nodiscard]] std::uint64_t newest() const { return number_; }
  // The message that brings a page from picture `from` (0: none) to the newest, and sets
  // `from` to the newest; null when there is no picture yet or it failed to encode.
  Message picture_for(std::uint64_t& from);
  // The newest picture as PNG, as --snapshot writes it; null without one.
  const std::vector<std::uint8_t>* snapshot();
  void page_opened(const std::shared_ptr<Page>& page);
  void page_closed(const Page* page);
  void request_opened(const std::shared_ptr<Request>& request) { requests_.push_back(request); }
  std::size_t& connections() { return connections_; }
  void count_waiting(const std::string& group, bool more);
  void count_open(const std::string& group, bool more);
  [[nodiscard]] const std::optional<std::string>& frame_ancestors() const {
    return settings_.frame_ancestors;
  }
  [[nodiscard]] std::size_t whole_size() const { return whole_size_; }

 private:
  struct Change {
    std::uint64_t from = 0, to = 0;
    Message message;
  };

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
  void add_picture(const TakenPicture& taken);
  void shutdown();

  WebSettings settings_;
  std::optional<std::string> token_;
  std::optional<std::string> failure_;
  // Counted by the connections' destructors, which may run while ioc_ is destroyed: declared
  // before it, so that it outlives it.
  std::size_t connections_ = 0;
  std::map<std::string, std::size_t> waiting_;  // per peer group, only groups with some
  std::size_t waiting_total_ = 0;
  std::map<std::string, std::size_t> open_;  // per peer group, only groups with some
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer sweeper_{ioc_};
  asio::steady_timer accept_pause_{ioc_};
  std::unique_ptr<Subscription> subscription_;
  std::atomic<bool> news_posted_{false};

  bool stopped_ = false;
  std::shared_ptr<const Picture> picture_;
  std::uint64_t number_ = 0;
  std::deque<Change> changes_;
  std::size_t change_bytes_ = 0;
  Message whole_;  // the whole picture number whole_number_
  std::uint64_t whole_number_ = 0;
  std::size_t whole_size_ = 0;  // the last whole picture's size, to weigh changes against
  std::vector<std::uint8_t> snapshot_;
  std::uint64_t snapshot_number_ = 0;
  std::string state_text_;
  Message state_message_;
  std::uint64_t state_version_ = 0;
  std::set<std::shared_ptr<Page>> pages_;
  std::vector<std::weak_ptr<Request>> requests_;
};

// --- Page ---------------------------------------------------------------------------------

Page::Page(Server& server, tcp::socket socket, std::string peer, std::string group)
    : server_(server),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      group_(std::move(group)) {
  ++server_.connections();
  server_.count_open(group_, true);
}

Page::~Page() {
  server_.count_open(group_, false);
  --server_.connections();
}

void Page::accept(http::request<http::empty_body> request) {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(socket_);
  fit_send_buffer(server_.whole_size());
  socket.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(websocket::stream_base::timeout{
      .handshake_timeout = REQUEST_TIME_LIMIT,
      .idle_timeout = PAGE_SILENCE_LIMIT,
      .keep_alive_pings = true,
  });
  socket_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "pixrelay-view");
  }));
  socket_.read_message_max(4096);
  upgrade_ = std::move(request);
  socket_.async_accept(upgrade_, [self = shared_from_this()](const error_code& error) {
    if (error) {
      self->close("the WebSocket handshake failed");
      return;
    }
    self->open_ = true;
    self->server_.page_opened(self);
    self->read();
    self->pump();
  });
}

void Page::read() {
  // The page says which picture it drew; reading also keeps the WebSocket's pings and pongs
  // answered and sees the page go.
  socket_.async_read(incoming_, [self = shared_from_this()](const error_code& error, std::size_t) {
    if (error) {
      self->close(nullptr);
      return;
    }
    if (self->socket_.got_text()) {
      const auto data = self->incoming_.data();
      self->heard({static_cast<const char*>(data.data()), data.size()});
    }
    self->incoming_.clear();
    self->read();
    self->pump();
  });
}

void Page::heard(std::string_view said) {
  if (said == "whole") {
    picture_ = 0;
    awaiting_drawn_ = false;
  } else if (said.starts_with("drawn ") &&
             said.substr(6) == std::to_string(static_cast<std::uint32_t>(picture_))) {
    awaiting_drawn_ = false;
  }
}

void Page::fit_send_buffer(std::size_t picture_bytes) {
  const std::size_t wanted = std::clamp(picture_bytes / 2, SEND_BUFFER_MIN, SEND_BUFFER_MAX);
  if (wanted == send_buffer_) return;
  send_buffer_ = wanted;
  error_code ignored;
  beast::get_lowest_layer(socket_).set_option(
      asio::socket_base::send_buffer_size(static_cast<int>(wanted)), ignored);
}

void Page::pump() {
  if (!open_ || closed_ || writing_) return;
  Message next;
  bool binary = false;
  if (state_ != server_.state_version() && server_.state()) {
    next = server_.state();
    state_ = server_.state_version();
  } else if (!pens_.empty()) {
    next = std::move(pens_.front());
    pens_.pop_front();
  } else if (!awaiting_drawn_ && picture_ != server_.newest() && server_.has_picture()) {
    next = server_.picture_for(picture_);
    if (next) {
      binary = true;
      awaiting_drawn_ = true;
      fit_send_buffer(server_.whole_size());
    }
  }
  if (!next) return;
  writing_ = true;
  sending_ = next;
  socket_.binary(binary);
  socket_.async_write(asio::buffer(*next),
                      [self = shared_from_this()](const error_code& error, std::size_t) {
                        self->writing_ = false;
                        self->sending_.reset();
                        if (error) {
                          self->close(nullptr);
                          return;
                        }
                        self->pump();
                      });
}

void Page::close(const char* why) {
  if (closed_) return;
  closed_ = true;
  if (why != nullptr) server_.detail("dropped the page of " + peer_ + ": " + why);
  error_code ignored;
  beast::get_lowest_layer(socket_).close(ignored);
  server_.page_closed(this);
}

// --- Request ------------------------------------------------------------------------------

Request::Request(Server& server, tcp::socket socket, std::string peer, std::string group)
    : server_(server),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      group_(std::move(group)) {
  ++server_.connections();
  server_.count_waiting(group_, true);
  server_.count_open(group_, true);
}

Request::~Request() {
  stop_waiting();
  if (open_counted_) server_.count_open(group_, false);
  --server_.connections();
}

void Request::stop_waiting() {
  if (!waiting_) return;
  waiting_ = false;
  server_.count_waiting(group_, false);
}

void Request::close() {
  // Counted out at once: the place is free for the connection that made it close.
  stop_waiting();
  if (open_counted_) {
    open_counted_ = false;
    server_.count_open(group_, false);
  }
  error_code ignored;
  stream_.socket().close(ignored);
}

void Request::read() {
  // The whole head within the limit, however it trickles in. The head is read up to its empty
  // line first, so that its lines can be checked as they were sent, then given to the parser.
  stream_.expires_after(REQUEST_TIME_LIMIT);
  reading_ = true;
  asio::async_read_until(stream_, asio::dynamic_buffer(input_, HEADER_LIMIT), "\r\n\r\n",
                         [self = shared_from_this()](const error_code& error, std::size_t size) {
                           self->reading_ = false;
                           self->on_read(error, size);
                         });
}

void Request::on_read(const error_code& error, std::size_t head_size) {
  if (error == asio::error::eof || error == asio::error::operation_aborted || server_.stopped()) {
    close();
    return;
  }
  if (error == beast::error::timeout) {
    // A browser's idle keep-alive connection ends this way too, without a word.
    if (input_.empty()) {
      close();
      return;
    }
    server_.detail("closed the connection of " + peer_ + ": no whole request within " +
                   std::to_string(REQUEST_TIME_LIMIT.count()) + " s");
    close();
    return;
  }
  if (error == asio::error::not_found) {
    // The buffer, of HEADER_LIMIT bytes, filled up before the head's end.
    refuse(http::status::request_header_fields_too_large, "the request's head is too large", false);
    return;
  }
  if (error) {
    // The connection failed (reset, say): nobody to answer.
    close();
    return;
  }
  const std::string_view head(input_.data(), head_size);
  if (has_folded_line(head)) {
    refuse(http::status::bad_request, "malformed request: a folded header line", false);
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
  parser_->body_limit(0);
  error_code parsed;
  const std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), parsed);
  if (parsed || !parser_->is_header_done()) {
    refuse(http::status::bad_request,
           "malformed request: " + (parsed ? parsed.message() : std::string("an unended head")),
           false);
    return;
  }
  input_.erase(0, used);
  const auto& fields = parser_->get();
  if (fields.count(http::field::host) > 1) {
    refuse(http::status::bad_request, "malformed request: more than one Host", false);
    return;
  }
  if (fields.count(http::field::transfer_encoding) > 0) {
    // No request served here has a body, and a coding the parser does not know would leave
    // it and a proxy in front of it disagreeing on where the request ends.
    refuse(http::status::bad_request, "malformed request: a Transfer-Encoding", false);
    return;
  }
  if (!parser_->is_done()) {
    refuse(http::status::bad_request, "malformed request: a body", false);
    return;
  }
  handle(parser_->release());
}

void Request::drain_then_close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One second in all, however much keeps coming.
  stream_.expires_after(std::chrono::seconds(1));
  drain();
}

void Request::drain() {
  input_.resize(4096);
  stream_.async_read_some(asio::buffer(input_),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                            if (error || self->server_.stopped()) {
                              self->close();
                              return;
                            }
                            self->drain();
                          });
}

template <class Body>
void Request::send(http::response<Body> response, bool keep_alive) {
  response.set(http::field::server, "pixrelay-view");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(keep_alive);
  response.prepare_payload();
  auto held = std::make_shared<http::response<Body>>(std::move(response));
  // A reader that takes a response slowly gets as long as a request may take, per write.
  stream_.expires_after(STALL_LIMIT);
  http::async_write(
      stream_, *held,
      [self = shared_from_this(), held, keep_alive](const error_code& error, std::size_t) {
        if (error || self->server_.stopped()) {
          self->close();
          return;
        }
        if (!keep_alive) {
          self->drain_then_close();
          return;
        }
        self->read();
      });
}

void Request::refuse(http::status status, std::string_view why, bool keep_alive) {
  server_.detail("refused a request of " + peer_ + " (" + std::to_string(static_cast<int>(status)) +
                 "): " + printable(why));
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(view_of(http::obsolete_reason(status))) + "\n";
  if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET");
  send(std::move(response), keep_alive);
}

void Request::handle(http::request<http::empty_body> request) {
  const Target target = split_target(view_of(request.target()));
  const std::string_view host = view_of(request[http::field::host]);
  const bool keep = request.keep_alive();
  if (const auto& token = server_.token()) {
    const auto given = query_value(target.query, "token");
    if (!given || !same_token(*given, *token)) {
      refuse(http::status::forbidden, given ? "a wrong token" : "no token", keep);
      return;
    }
  } else if (!names_loopback_host(host)) {
    refuse(http::status::forbidden,
           "Host \"" + std::string(host) + "\" is not this computer's loopback address", keep);
    return;
  }
  stop_waiting();
  if (request.method() != http::verb::get) {
    refuse(http::status::method_not_allowed, "only GET is served", keep);
    return;
  }
  if (target.path == "/live") {
    if (!websocket::is_upgrade(request)) {
      refuse(http::status::bad_request, "/live is a WebSocket", keep);
      return;
    }
    const std::string_view origin = view_of(request[http::field::origin]);
    if (!origin.empty() && !is_own_origin(origin, host)) {
      refuse(http::status::forbidden,
             "a WebSocket from another site's page (" + std::string(origin) + ")", false);
      return;
    }
    stream_.expires_never();
    auto page = std::make_shared<Page>(server_, stream_.release_socket(), peer_, group_);
    page->accept(std::move(request));
    return;
  }
  if (target.path == "/") {
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // The page runs only its own inline script and talks only to this server.
    // Who may embed it is the user's choice (--serve-frame-ancestors); by default anyone may.
    std::string policy =
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'";
    if (const auto& ancestors = server_.frame_ancestors())
      policy += "; frame-ancestors " + *ancestors;
    response.set("Content-Security-Policy", policy);
    response.body() = std::string(web_page());
    send(std::move(response), keep);
    return;
  }
  if (target.path == "/snapshot.png") {
    const std::vector<std::uint8_t>* png = server_.snapshot();
    if (png == nullptr) {
      refuse(http::status::service_unavailable, "no picture yet", keep);
      return;
    }
    http::response<http::vector_body<std::uint8_t>> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "image/png");
    response.body() = *png;
    send(std::move(response), keep);
    return;
  }
  refuse(http::status::not_found, "no such page: " + std::string(target.path), keep);
}

// --- Server -------------------------------------------------------------------------------

std::expected<void, std::string> Server::start(PictureExchange& exchange) {
  const std::string where = settings_.address.address.find(':') != std::string::npos
                                ? "[" + settings_.address.address + "]"
                                : settings_.address.address;
  const std::string listening_on = where + ":" + std::to_string(settings_.address.port);
  error_code error;
  const auto address = asio::ip::make_address(settings_.address.address, error);
  if (error) return std::unexpected("cannot serve on " + listening_on + ": " + error_text(error));
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(settings_.address.port));
  const auto failed = [&](const error_code& why) {
    return std::unexpected("cannot serve on " + listening_on + ": " + error_text(why));
  };
  if (acceptor_.open(endpoint.protocol(), error)) return failed(error);
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), error)) return failed(error);
  if (acceptor_.bind(endpoint, error)) return failed(error);
  if (acceptor_.listen(asio::socket_base::max_listen_connections, error)) return failed(error);
  const unsigned port = acceptor_.local_endpoint(error).port();
  if (error) return failed(error);

  token_ = settings_.token;
  if (!token_ && !address.is_loopback()) {
    auto made = make_token();
    if (!made) return std::unexpected(made.error());
    token_ = std::move(*made);
  }
  std::vector<std::string> hosts;
  if (address.is_unspecified()) {
    hosts = own_addresses(address.is_v6());
    if (hosts.empty()) {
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
  subscription_ = exchange.subscribe({.keep = Keep::newest, .wake = [this] {
                                        // Called with the exchange's lock held: only a post.
                                        if (!news_posted_.exchange(true)) {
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
  on_news();
  ioc_.run();
}

void Server::accept() {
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
    std::string group = peer_group(remote.address().to_string());
    // A connection from this computer's own address to itself is one of its users or a proxy
    // in front of the viewer, which brings every client: not one peer to be held to its share.
    const std::string capped =
        remote.address() == socket.local_endpoint(ignored).address() ? "" : group;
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
      request_opened(request);
      request->read();
    }
    accept();
  });
}

void Server::count_waiting(const std::string& group, bool more) {
  if (more) {
    ++waiting_[group];
    ++waiting_total_;
    return;
  }
  const auto found = waiting_.find(group);
  if (found == waiting_.end()) return;
  --waiting_total_;
  if (--found->second == 0) waiting_.erase(found);
}

void Server::count_open(const std::string& group, bool more) {
  if (more) {
    ++open_[group];
    return;
  }
  const auto found = open_.find(group);
  if (found != open_.end() && --found->second == 0) open_.erase(found);
}

bool Server::make_room_in_group(const std::string& group) {
  if (group.empty()) return true;
  const auto found = open_.find(group);
  if (found == open_.end() || found->second < OPEN_PER_PEER) return true;
  // requests_ is in the order the connections came.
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
  const auto found = waiting_.find(group);
  const std::size_t of_peer = found == waiting_.end() ? 0 : found->second;
  std::string from;
  if (of_peer >= WAITING_PER_PEER) {
    from = group;
  } else if (waiting_total_ >= WAITING_LIMIT || connections_ >= MAX_CONNECTIONS) {
    std::size_t most = 0;
    for (const auto& [other, count] : waiting_) {
      if (count > most) {
        most = count;
        from = other;
      }
    }
  }
  if (from.empty()) return connections_ < MAX_CONNECTIONS;
  // requests_ is in the order the connections came.
  for (const auto& held : requests_) {
    const auto request = held.lock();
    if (!request || !request->waiting() || request->group() != from) continue;
    detail("closed the connection of " + request->peer() + ": " +
           (of_peer >= WAITING_PER_PEER ? std::to_string(of_peer) + " connections of its peer"
                                        : std::to_string(waiting_total_) + " connections") +
           " had not asked for anything yet, and another came");
    request->close();
    return true;
  }
  return connections_ < MAX_CONNECTIONS;
}

void Server::sweep() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this](const error_code& error) {
    if (error || stopped_) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Page>> stalled;
    for (const auto& page : pages_) {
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
  news_posted_ = false;
  if (stopped_) return;
  if (subscription_->stopping()) {
    shutdown();
    return;
  }
  TakenPicture taken;
  if (subscription_->take(taken)) add_picture(taken);
  std::vector<PenReport> pens;
  if (subscription_->take_pen(pens) && picture_) {
    const bool across = settings_.turn.rotate == 90 || settings_.turn.rotate == 270;
    const std::size_t width = across ? picture_->height : picture_->width;
    const std::size_t height = across ? picture_->width : picture_->height;
    const auto message =
        std::make_shared<const std::string>(pen_message(pens, settings_.turn, width, height));
    for (const auto& page : pages_) page->add_pen(message);
  }
  const StreamState state = subscription_->state();
  if (std::string text = state_message(state); text != state_text_) {
    state_text_ = std::move(text);
    state_message_ = std::make_shared<const std::string>(state_text_);
    ++state_version_;
  }
  for (const auto& page : pages_) page->pump();
  if (!state.failure.empty()) shutdown();
}

void Server::add_picture(const TakenPicture& taken) {
  const std::shared_ptr<const Picture> before = std::move(picture_);
  const std::uint64_t from = number_;
  picture_ = taken.picture;
  number_ = taken.number;
  const Picture& now = *picture_;
  if (pages_.empty()) {
    // Nobody to send the change to: a page that comes gets the whole picture, encoded then.
    changes_.clear();
    change_bytes_ = 0;
    return;
  }
  bool whole = !before || before->width != now.width || before->height != now.height ||
               before->kind != now.kind;
  std::vector<Rect> rects;
  if (!whole) {
    rects = changed_rects(*before, now);
    std::size_t area = 0;
    for (const Rect& rect : rects) area += rect.width * rect.height;
    whole =
        rects.size() > WHOLE_ABOVE_RECTS ||
        static_cast<double>(area) > WHOLE_ABOVE_AREA * static_cast<double>(now.width * now.height);
  }
  auto encoded = picture_message(now, rects, whole, number_);
  if (!encoded) {
    // Without its change the pages' pictures would be wrong: they start again from the whole.
    print_message(encoded.error());
    changes_.clear();
    change_bytes_ = 0;
    whole_.reset();
    whole_number_ = 0;
    return;
  }
  auto message = std::make_shared<const std::string>(std::move(*encoded));
  if (whole) {
    changes_.clear();
    change_bytes_ = 0;
    whole_ = message;
    whole_number_ = number_;
    whole_size_ = message->size();
    return;
  }
  changes_.push_back({.from = from, .to = number_, .message = message});
  change_bytes_ += message->size();
  while (changes_.size() > KEPT_CHANGES || change_bytes_ > KEPT_CHANGE_BYTES) {
    change_bytes_ -= changes_.front().message->size();
    changes_.pop_front();
  }
}

Message Server::picture_for(std::uint64_t& from) {
  if (!picture_) return nullptr;
  // The changes from the page's picture on, if they are all kept and weigh less than the
  // whole picture.
  if (from != 0) {
    std::size_t at = 0;
    while (at < changes_.size() && changes_[at].from != from) ++at;
    if (at < changes_.size()) {
      std::size_t bytes = 0;
      for (std::size_t i = at; i < changes_.size(); ++i) bytes += changes_[i].message->size();
      if (whole_size_ == 0 || bytes <= whole_size_) {
        from = changes_[at].to;
        return changes_[at].message;
      }
    }
  }
  if (whole_number_ != number_) {
    auto encoded = picture_message(*picture_, {}, true, number_);
    if (!encoded) {
      print_message(encoded.error());
      return nullptr;
    }
    whole_ = std::make_shared<const std::string>(std::move(*encoded));
    whole_number_ = number_;
    whole_size_ = whole_->size();
  }
  from = number_;
  return whole_;
}

const std::vector<std::uint8_t>* Server::snapshot() {
  if (!picture_) return nullptr;
  if (snapshot_number_ != number_) {
    auto encoded = encode_png(*picture_);
    if (!encoded) {
      print_message("cannot encode the snapshot: " + encoded.error());
      return nullptr;
    }
    snapshot_ = std::move(*encoded);
    snapshot_number_ = number_;
  }
  return &snapshot_;
}

void Server::page_opened(const std::shared_ptr<Page>& page) {
  pages_.insert(page);
  detail("a page of " + page->peer() + " connected (" + std::to_string(pages_.size()) +
         (pages_.size() == 1 ? " page)" : " pages)"));
}

void Server::page_closed(const Page* page) {
  const auto found = std::find_if(pages_.begin(), pages_.end(),
                                  [&](const auto& held) { return held.get() == page; });
  if (found != pages_.end()) pages_.erase(found);
}

void Server::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  sweeper_.cancel();
  accept_pause_.cancel();
  const auto pages = pages_;
  for (const auto& page : pages) page->close(nullptr);
  pages_.clear();
  for (const auto& held : requests_) {
    if (auto request = held.lock()) request->close();
  }
  requests_.clear();
  ioc_.stop();
}

class WebOutput final : public Output {
 public:
  explicit WebOutput(WebSettings settings)
      : server_(std::make_unique<Server>(std::move(settings))) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    return server_->start(exchange);
  }
  void run() override { server_->run(); }
  OutputResult finish() override {
    // No wake may post to the server once it is gone.
    server_->unsubscribe();
    OutputResult result{
        .failure = server_->failure(), .done_before_stream_fault = false, .notes = {}};
    server_.reset();
    return result;
  }

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace

std::unique_ptr<Output> make_web_output(WebSettings settings) {
  return std::make_unique<WebOutput>(std::move(settings));
}

}  // namespace pixrelay::view
