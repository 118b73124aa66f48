#include "summary/metrics_server.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

/// The two texts of one exposition.
struct Exposition {
  std::string openMetrics;
  std::string prometheusText;
};

struct MetricsServer::State {
  ServeLimits limits;
  // Before the context: its end destroys the sessions still open, and each
  // counts itself out.
  std::atomic<std::size_t> open{0};  ///< connections being served
  std::mutex mutex;                  ///< guards `current`
  std::shared_ptr<const Exposition> current = std::make_shared<const Exposition>();
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;

  std::shared_ptr<const Exposition> latest() {
    const std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
};

namespace {

/// `text` as the standard's view: Boost 1.74's is Boost's own.
std::string_view viewOf(beast::string_view text) { return {text.data(), text.size()}; }

/// True when an Accept header asks for OpenMetrics, as Prometheus's does.
bool wantsOpenMetrics(std::string_view accept) { return accept.find("application/openmetrics-text") != accept.npos; }

/// The response to `request`: the exposition for GET /metrics, an empty
/// 404 or 405 for anything else.
http::response<http::string_body> answer(const http::request<http::empty_body>& request, const Exposition& exposition) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  const std::string_view target = viewOf(request.target());
  if (target != "/metrics" && !target.starts_with("/metrics?")) {
    response.result(http::status::not_found);
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
  } else {
    const bool openMetrics = wantsOpenMetrics(viewOf(request[http::field::accept]));
    response.result(http::status::ok);
    response.set(http::field::content_type, openMetrics
                                                ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                : "text/plain; version=0.0.4; charset=utf-8");
    response.body() = openMetrics ? exposition.openMetrics : exposition.prometheusText;
  }
  response.prepare_payload();
  return response;
}

/// One connection: one request read within the deadline and the bounds,
/// one response, then closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsServer::State& state)
      : stream_(std::move(socket)), buffer_(state.limits.requestBytes), state_(state) {
    parser_.header_limit(static_cast<std::uint32_t>(state.limits.requestBytes));
    parser_.body_limit(0);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { --state_.open; }

  void start() {
    // One deadline for the whole exchange: a client that sends or reads a
    // byte at a time is cut off all the same.
    stream_.expires_after(state_.limits.deadline);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code failed, std::size_t) { self->onRead(failed); });
  }

 private:
  void onRead(beast::error_code failed) {
    if (failed) return;  // the deadline, a bound, a bad request or a close: nothing is owed
    response_ = answer(parser_.get(), *state_.latest());
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  MetricsServer::State& state_;
};

void acceptNext(MetricsServer::State& state) {
  state.acceptor.async_accept([&state](beast::error_code failed, tcp::socket socket) {
    if (failed == asio::error::operation_aborted) return;
    if (!failed) {
      if (state.open.load() >= state.limits.connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        ++state.open;
        std::make_shared<Session>(std::move(socket), state)->start();
      }
    }
    acceptNext(state);
  });
}

}  // namespace

std::optional<ServeAddress> parseServeAddress(std::string_view text, std::string& error) {
  ServeAddress address;
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    address.host = std::string(host);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || failed != std::errc() || end != port.data() + port.size() || value > 65535) {
    error = "--serve " + std::string(text) + ": not PORT, ADDRESS:PORT or [IPV6]:PORT (PORT 0 to 65535)";
    return std::nullopt;
  }
  address.port = static_cast<unsigned short>(value);
  beast::error_code invalid;
  (void)asio::ip::make_address(address.host, invalid);
  if (invalid) {
    error = "--serve " + std::string(text) + ": \"" + address.host + "\" is not a numeric IP address";
    return std::nullopt;
  }
  return address;
}

MetricsServer::MetricsServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const ServeAddress& address, const ServeLimits& limits,
                                                    std::string& error) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  beast::error_code failed;
  const tcp::endpoint endpoint(asio::ip::make_address(address.host, failed), address.port);
  if (!failed) (void)state->acceptor.open(endpoint.protocol(), failed);
  if (!failed) (void)state->acceptor.set_option(asio::socket_base::reuse_address(true), failed);
  if (!failed) (void)state->acceptor.bind(endpoint, failed);
  if (!failed) (void)state->acceptor.listen(asio::socket_base::max_listen_connections, failed);
  if (failed) {
    error = "--serve " + address.host + ":" + std::to_string(address.port) + ": " + failed.message();
    return nullptr;
  }
  acceptNext(*state);
  State& running = *state;
  running.thread = std::thread([&running] { running.context.run(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(state)));
}

MetricsServer::~MetricsServer() {
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void MetricsServer::publish(std::string openMetrics, std::string prometheusText) {
  auto next = std::make_shared<const Exposition>(Exposition{std::move(openMetrics), std::move(prometheusText)});
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->current = std::move(next);
}

unsigned short MetricsServer::port() const { return state_->acceptor.local_endpoint().port(); }
