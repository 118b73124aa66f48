#include "summary/metrics_server.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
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

namespace {
class Session;
}  // namespace

struct MetricsServer::State {
  ServeLimits limits;
  // Before the context: its end destroys the sessions still open, and each
  // takes itself off.
  std::list<Session*> sessions;  ///< those holding a place, oldest first; used on the context's thread only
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

/// One connection: one request read within the request's deadline and the
/// bounds, one response within the exchange's, then closed. It holds a
/// place among the server's sessions from accept until it is closed or shed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsServer::State& state)
      : stream_(std::move(socket)),
        buffer_(state.limits.requestBytes),
        state_(state),
        accepted_(std::chrono::steady_clock::now()),
        place_(state.sessions.insert(state.sessions.end(), this)) {
    parser_.header_limit(static_cast<std::uint32_t>(state.limits.requestBytes));
    parser_.body_limit(0);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { leave(); }

  void start() {
    // Deadlines, not gaps between bytes: a client that sends or reads a byte
    // at a time is cut off all the same.
    stream_.expires_after(state_.limits.requestDeadline);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code failed, std::size_t) { self->onRead(failed); });
  }

  /// True until the whole request has come.
  bool waiting() const { return !requested_; }

  /// Closes the connection unanswered and gives up its place at once; the
  /// session ends when its aborted operations come back.
  void shed() {
    leave();
    stream_.close();
  }

 private:
  void leave() {
    if (!placed_) return;
    state_.sessions.erase(place_);
    placed_ = false;
  }

  void onRead(beast::error_code failed) {
    // The deadline, a bound, a bad request or a close: nothing is owed. Nor
    // to one shed after its request had come but before this ran.
    if (failed || !placed_) return;
    requested_ = true;
    stream_.expires_at(accepted_ + state_.limits.deadline);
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
  std::chrono::steady_clock::time_point accepted_;
  std::list<Session*>::iterator place_;
  bool placed_ = true;
  bool requested_ = false;
};

/// Frees a place for a connection just accepted. The one shed is the oldest
/// still waiting for its request: a client's request comes within
/// milliseconds of its connect, so one that has waited longest is the
/// likeliest to be idle, and a new one always gets its chance. When every
/// place has its request, the oldest, which has had the most of its
/// deadline, goes.
void makeRoom(MetricsServer::State& state) {
  while (!state.sessions.empty() && state.sessions.size() >= state.limits.connections) {
    const auto waiting = std::find_if(state.sessions.begin(), state.sessions.end(),
                                      [](const Session* session) { return session->waiting(); });
    (waiting != state.sessions.end() ? *waiting : state.sessions.front())->shed();
  }
}

void acceptNext(MetricsServer::State& state) {
  state.acceptor.async_accept([&state](beast::error_code failed, tcp::socket socket) {
    if (failed == asio::error::operation_aborted) return;
    if (!failed) {
      makeRoom(state);
      std::make_shared<Session>(std::move(socket), state)->start();
    }
    acceptNext(state);
  });
}

/// True for 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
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

std::string exposureWarning(const ServeAddress& address) {
  beast::error_code invalid;
  const asio::ip::address ip = asio::ip::make_address(address.host, invalid);
  if (invalid || isLoopback(ip)) return {};
  const std::string host = ip.is_v6() ? "[" + address.host + "]" : address.host;
  return "warning: --serve " + host + " listens beyond loopback: any host that can reach it can read the metrics";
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
