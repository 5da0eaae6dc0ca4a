// One page's live connection to the browser view (/live): what it is sent and when, what it
// says back, and when it is dropped. Private to outputs/web*; on the server's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "exchange.h"
#include "outputs/web_net.h"
#include "outputs/web_store.h"

namespace pixrelay::view::web {

class Server;

class Page : public std::enable_shared_from_this<Page> {
 public:
  /// Counted in the server's connections and its peer group's open ones while it lives.
  Page(Server& server, tcp::socket socket, std::string peer, std::string group);
  ~Page();
  /// Answers the WebSocket handshake `request`; once open the page is the server's
  /// (Server::page_opened) until it closes.
  void accept(http::request<http::empty_body> request);
  /// Sends the next thing the page lacks, unless a message is still on its way.
  void pump();
  /// Closes the connection; `why` (or null: nothing to say) goes into the --verbose note.
  void close(const char* why);
  /// A pen message to send; beyond PEN_MESSAGES_PER_PAGE the oldest waiting gives way.
  void add_pen(Message message);
  /// Called once a second: whether the page has taken nothing of what it is sent for
  /// STALL_LIMIT. A page that reads a large picture slowly is taking it: the bytes the kernel
  /// holds for it go down.
  [[nodiscard]] bool stalled(Clock::time_point now);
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
  std::uint64_t picture_number_ = 0;  // the number of the picture the page has (0: none)
  // A picture message was sent and the page has not yet said it drew it: the next waits, so
  // that a page that draws slowly gets the newest picture when it is ready for one instead of
  // a queue of old ones in its own memory.
  bool awaiting_drawn_ = false;
  std::size_t send_buffer_ = 0;
  std::uint64_t state_ = 0;  // the version of the state it was sent
  std::deque<Message> pens_;
};

}  // namespace pixrelay::view::web
