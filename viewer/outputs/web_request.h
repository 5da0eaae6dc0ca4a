// One HTTP connection to the browser view, until it becomes a page or closes: its requests
// read within their limits, checked (outputs/web_head.h, outputs/web_access.h) and answered.
// Private to outputs/web*; on the server's thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "outputs/web_net.h"

namespace pixrelay::view::web {

class Server;

class Request : public std::enable_shared_from_this<Request> {
 public:
  /// Counted in the server's connections, and as waiting and open in its peer group, while it
  /// lives.
  Request(Server& server, tcp::socket socket, std::string peer, std::string group);
  ~Request();
  /// Reads the next request and answers it.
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
};

}  // namespace pixrelay::view::web
