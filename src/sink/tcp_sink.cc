#include "sink/tcp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "error/agreements.h"
#include "sink/oneshot_channel.h"
#include "sink/sink.h"
#include "sink/write_loop.h"

namespace pixrelay::sink {
namespace {

struct Accepted {
  UniqueFd connection;
  sockaddr_in peer{};
};
using AcceptResult = std::expected<Accepted, SystemError>;
using AcceptChannel = OneshotChannel<AcceptResult>;

// Everything the acceptor thread owns. Destroyed when the thread ends: the listener closes
// first, so the port stops listening after the one accept, then the sending end is released.
struct AcceptorJob {
  AcceptChannel::Sender sender;
  UniqueFd listener;
};

AcceptResult accept_one(int listener) {
  for (;;) {
    Accepted accepted;
    socklen_t length = sizeof accepted.peer;
    const int connection =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer), &length, SOCK_CLOEXEC);
    if (connection >= 0) {
      accepted.connection.reset(connection);
      return accepted;
    }
    const SystemError error = SystemError::last();
    if (error.code != EINTR) return std::unexpected(error);
  }
}

void* run_acceptor(void* raw_job) {
  const std::unique_ptr<AcceptorJob> job(static_cast<AcceptorJob*>(raw_job));
  // When the main thread has already given up, the send fails and drops the result, closing
  // an accepted connection with it; the main thread is on its way to its own report, so this
  // thread adds nothing to standard error.
  (void)job->sender.send(accept_one(job->listener.get()));
  return nullptr;
}

[[noreturn]] void stop_for_unstartable_thread(int code) {
  write_text(STDERR_FILENO,
             "pixrelay: fatal error: failed to spawn thread: " + os_error_text(code) + "\n");
  std::_Exit(101);
}

// Starts the acceptor thread detached; it owns `job` from then on.
void spawn_acceptor(std::unique_ptr<AcceptorJob> job) {
  pthread_attr_t attributes;
  int code = ::pthread_attr_init(&attributes);
  if (code != 0) stop_for_unstartable_thread(code);
  code = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (code == 0) code = ::pthread_create(&thread, &attributes, &run_acceptor, job.get());
  ::pthread_attr_destroy(&attributes);
  if (code != 0) stop_for_unstartable_thread(code);
  (void)job.release();
}

Result<UniqueFd> open_listener(std::uint16_t port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(ChainedError::os(SystemError::last()));
  // A port still held by connections of an earlier run in TIME_WAIT can be bound at once.
  const int enable = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
    return std::unexpected(ChainedError::os(SystemError::last()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), LISTEN_BACKLOG) != 0) {
    return std::unexpected(ChainedError::os(SystemError::last()));
  }
  return listener;
}

std::string peer_text(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

Result<UniqueFd> accept_tcp_client(std::size_t port) {
  const std::string listen_address = "0.0.0.0:" + std::to_string(port);
  if (port > 65535) return std::unexpected(ChainedError::message("invalid port value"));

  auto listener = open_listener(static_cast<std::uint16_t>(port));
  if (!listener) return std::unexpected(std::move(listener).error());
  // The text as given, not the bound address: port 0 is shown as 0.
  write_text(STDERR_FILENO, std::string(agreed::NOTE_PREFIX) +
                                "listening for a TCP connection on " + listen_address + "\n");

  auto [sender, receiver] = make_oneshot_channel<AcceptResult>();
  spawn_acceptor(std::unique_ptr<AcceptorJob>(
      new AcceptorJob{.sender = std::move(sender), .listener = std::move(*listener)}));

  auto received = receiver.receive_for(CONNECT_TIMEOUT);
  if (!received) {
    const char* cause = received.error() == ReceiveError::TimedOut
                            ? "timed out waiting on channel"
                            : "channel is empty and sending half is closed";
    return std::unexpected(ChainedError::context(
        "Timeout while waiting for host to connect to reMarkable", ChainedError::message(cause)));
  }
  if (!*received) return std::unexpected(ChainedError::os(received->error()));
  Accepted& accepted = **received;
  write_text(STDERR_FILENO, std::string(agreed::NOTE_PREFIX) + "connection received from " +
                                peer_text(accepted.peer) + "\n");

  timeval limit{};
  limit.tv_sec = static_cast<time_t>(WRITE_TIMEOUT.count());
  limit.tv_usec = 0;
  if (::setsockopt(accepted.connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(ChainedError::os(SystemError::last()));
  }
  return std::move(accepted.connection);
}

Result<void> send_all(int socket, std::span<const std::uint8_t> data) {
  return write_fully(data, [socket](const std::uint8_t* bytes, std::size_t size) {
    return ::send(socket, bytes, size, MSG_NOSIGNAL);
  });
}

}  // namespace pixrelay::sink
