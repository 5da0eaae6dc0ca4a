#include "outputs/web_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "outputs/web.h"
#include "outputs/web_server.h"

namespace pixrelay::view::web {
namespace {

// What the kernel may hold unsent for one page, as a part of the whole picture's size: the
// kernel doubles the size it is given, so half of it holds about one picture. A page behind a
// slow link then lags by about one picture, not several.
constexpr std::size_t SEND_BUFFER_MIN = 16 * 1024, SEND_BUFFER_MAX = 4 * 1024 * 1024;
// Pen messages waiting for one page; the oldest give way.
constexpr std::size_t PEN_MESSAGES_PER_PAGE = 16;
// A page that neither reads nor answers a ping for this long (its machine went away without a
// word) is dropped even when nothing is being sent to it.
constexpr std::chrono::seconds PAGE_SILENCE_LIMIT{30};

}  // namespace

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

void Page::add_pen(Message message) {
  if (pens_.size() >= PEN_MESSAGES_PER_PAGE) pens_.pop_front();
  pens_.push_back(std::move(message));
}

bool Page::stalled(Clock::time_point now) {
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

void Page::accept(http::request<http::empty_body> request) {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(socket_);
  fit_send_buffer(server_.store().whole_size());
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
    picture_number_ = 0;
    awaiting_drawn_ = false;
  } else if (said.starts_with("drawn ") &&
             said.substr(6) == std::to_string(static_cast<std::uint32_t>(picture_number_))) {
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
  } else if (!awaiting_drawn_ && picture_number_ != server_.store().newest_number() &&
             server_.store().newest() != nullptr) {
    next = server_.store().message_for(picture_number_);
    if (next) {
      binary = true;
      awaiting_drawn_ = true;
      fit_send_buffer(server_.store().whole_size());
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

}  // namespace pixrelay::view::web
