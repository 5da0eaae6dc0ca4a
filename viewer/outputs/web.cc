/*
 * Adapts the web server to the `Output` interface: each call is passed on to the one `web::Server`
 * owned here, which `finish` destroys, so neither `start` nor `run` may follow it.
 */
#include "outputs/web.h"

#include "outputs/web_server.h"

namespace pixrelay::view {
namespace {

class WebOutput final : public Output {
 public:
  explicit WebOutput(WebSettings settings)
      : server_(std::make_unique<web::Server>(std::move(settings))) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    return server_->start(exchange);
  }
  void run() override { server_->run(); }
  OutputResult finish() override {
    // No wake may post to the server once it is gone.
    server_->unsubscribe();
    // The failure is fetched while the server still exists, before the reset below.
    OutputResult result{
        .failure = server_->failure(), .done_before_stream_fault = false, .notes = {}};
    server_.reset();
    return result;
  }

 private:
  std::unique_ptr<web::Server> server_;
};

}  // namespace

std::unique_ptr<Output> make_web_output(WebSettings settings) {
  return std::make_unique<WebOutput>(std::move(settings));
}

}  // namespace pixrelay::view
