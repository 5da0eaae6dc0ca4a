/*
 * Carries one HTTP connection through its requests: read() collects a head, on_read() sorts out
 * failures and has it parsed, handle() checks access and picks the answer, and send() writes it.
 * After the answer the connection either goes back to read() or is drained and closed; an accepted
 * /live request instead gives its socket to a Page. Nothing here owns the object but the handlers
 * of its pending operations, each holding a shared pointer, so it must be created by a shared_ptr
 * before read() is called. The server's counts are kept in step by two flags, whichever way the
 * connection ends.
 */
#include "outputs/web_request.h"

#include <vector>

#include "outputs/web.h"
#include "outputs/web_access.h"
#include "outputs/web_head.h"
#include "outputs/web_page.h"
#include "outputs/web_server.h"
#include "outputs/web_session.h"

namespace pixrelay::view::web {

// These three counts match the flags' initial values of true; each is taken back exactly once, by
// stop_waiting(), close() or the destructor.
Request::Request(Server& server, tcp::socket socket, std::string peer, std::string group)
    : server_(server),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      group_(std::move(group)) {
  ++server_.connections();
  server_.count_waiting(group_, true);
  server_.count_open(group_, true);
}

// close() may already have counted the group's place out, hence the flag. The total of connections
// drops only here, so a closed request still counts there until its last handler has let go of it.
Request::~Request() {
  stop_waiting();
  if (open_counted_) server_.count_open(group_, false);
  --server_.connections();
}

// May be called repeatedly: handle(), close() and the destructor all do, and only the first call
// changes the count.
void Request::stop_waiting() {
  if (!waiting_) return;
  waiting_ = false;
  server_.count_waiting(group_, false);
}

// Closing the socket ends a pending read or write with an error, whose handler calls close()
// again; the flags make that second call harmless.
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
  // Makes idle() true while the read is pending, so the connection can be chosen to give way to
  // another.
  reading_ = true;
  // The read may bring bytes past the empty line, and size counts only up to and including it. If
  // input_ already holds a whole next head, sent early by the client, this completes without
  // reading more.
  asio::async_read_until(stream_, asio::dynamic_buffer(input_, HEADER_LIMIT), "\r\n\r\n",
                         [self = shared_from_this()](const error_code& error, std::size_t size) {
                           self->reading_ = false;
                           self->on_read(error, size);
                         });
}

void Request::on_read(const error_code& error, std::size_t head_size) {
  // The client has gone, the socket was closed on this side or the server is stopping: there is
  // nobody to answer, even if part of a head has arrived.
  if (error == asio::error::eof || error == asio::error::operation_aborted || server_.stopped()) {
    close();
    return;
  }
  // The stream closes its socket when its time runs out, so no answer can be sent any more; only
  // the log line remains.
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
  // Only the head is given to the parser, not what may follow it in input_.
  auto parsed = parse_head(std::string_view(input_.data(), head_size), HEADER_LIMIT);
  if (!parsed) {
    // The connection is not kept: the refused head is still in input_, and another read() would
    // find the same one again.
    refuse(parsed.error().status, parsed.error().why, false);
    return;
  }
  // Whatever came after this head stays as the start of the next request. With 300 bytes read and
  // 180 used, 120 remain.
  input_.erase(0, parsed->used);
  handle(std::move(parsed->request));
}

// The client sees the end of the stream after the answer, while this side can still read.
void Request::drain_then_close() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One second in all, however much keeps coming.
  stream_.expires_after(std::chrono::seconds(1));
  drain();
}

// Repeats until the client closes, the time runs out or the server stops. The deadline is not
// renewed here, so steady data cannot prolong it.
void Request::drain() {
  // Overwrites what input_ held, so read() must not be used on this connection again.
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

// Adds the headers common to every answer, writes it and decides what becomes of the connection.
// The body must be set before the call, since its length is taken here.
template <class Body>
void Request::send(http::response<Body> response, bool keep_alive) {
  response.set(http::field::server, "pixrelay-view");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, which tells a kept-alive client where the answer ends.
  response.prepare_payload();
  auto held = std::make_shared<http::response<Body>>(std::move(response));
  // A reader that takes a response slowly gets as long as a request may take, per write.
  stream_.expires_after(STALL_LIMIT);
  // The write refers to the message until it completes, so the handler holds it as well as the
  // request.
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
        // The next request is looked at only after this answer is written, so requests sent ahead
        // are answered in order.
        self->read();
      });
}

// The reason goes to the server's log only; the client gets the status's standard phrase, such as
// "Forbidden" for 403. The version is fixed at HTTP/1.1 because a request may be refused before
// its head could be parsed. The reason can quote the client's own Host, Origin or path, which is
// why it passes through printable().
void Request::refuse(http::status status, std::string_view why, bool keep_alive) {
  server_.detail("refused a request of " + peer_ + " (" + std::to_string(static_cast<int>(status)) +
                 "): " + printable(why));
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(view_of(http::obsolete_reason(status))) + "\n";
  // HTTP requires a 405 answer to name the methods that are allowed.
  if (status == http::status::method_not_allowed) response.set(http::field::allow, "GET");
  send(std::move(response), keep_alive);
}

// Access is checked before the method and the path, so a client without it learns nothing about
// which pages exist and its connection goes on counting as waiting. The path, query and host are
// views into the request, which must therefore not be moved from while they are in use.
void Request::handle(http::request<http::empty_body> request) {
  const Target target = split_target(view_of(request.target()));
  const std::string_view host = view_of(request[http::field::host]);
  const bool keep = request.keep_alive();
  // With a token set, the token alone decides and Host is not looked at. Without one, Host must
  // name the loopback address: a web page whose own name resolves to this computer would send that
  // name here.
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
  // Access has been granted, so the connection leaves the waiting count even if the request is
  // refused below for its method or path.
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
    // Browsers let any page open a WebSocket to any host and send the page's origin along, so the
    // server has to compare it. Clients other than browsers may send none, and are let through.
    const std::string_view origin = view_of(request[http::field::origin]);
    if (!origin.empty() && !is_own_origin(origin, host)) {
      refuse(http::status::forbidden,
             "a WebSocket from another site's page (" + std::string(origin) + ")", false);
      return;
    }
    stream_.expires_never();
    // The socket moves to the page, but the group's name is passed without being moved from: the
    // destructor still needs it to count this request out once the current handler returns.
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
    // Left out when not set, and default-src does not stand in for this directive, so embedding is
    // then unrestricted.
    if (const auto& ancestors = server_.frame_ancestors())
      policy += "; frame-ancestors " + *ancestors;
    response.set("Content-Security-Policy", policy);
    response.body() = std::string(web_page());
    send(std::move(response), keep);
    return;
  }
  if (target.path == "/snapshot.png") {
    const std::vector<std::uint8_t>* png = server_.store().snapshot();
    if (png == nullptr) {
      refuse(http::status::service_unavailable, "no picture yet", keep);
      return;
    }
    http::response<http::vector_body<std::uint8_t>> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "image/png");
    // The answer carries its own copy of the PNG, so the store may take a newer picture while a
    // slow client is still reading this one.
    response.body() = *png;
    send(std::move(response), keep);
    return;
  }
  refuse(http::status::not_found, "no such page: " + std::string(target.path), keep);
}

}  // namespace pixrelay::view::web
