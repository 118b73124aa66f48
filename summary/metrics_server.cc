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
#include <boost/asio/steady_timer.hpp>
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
  /// Those holding a place, oldest first; used on the context's thread only.
  std::list<Session*> sessions;
  std::mutex mutex;  ///< guards `current`
  std::shared_ptr<const Exposition> current = std::make_shared<const Exposition>();
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  /// Accepted while every place was held, and not read from until it has
  /// one; no other is accepted meanwhile.
  std::optional<tcp::socket> parked;
  asio::steady_timer room{context};  ///< when the oldest session waiting for its request may be shed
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

void admitParked(MetricsServer::State& state);

/// One connection: one request read within the request's deadline and the
/// bounds, one response within the exchange's, then closed. It holds a
/// place among the server's sessions from its start until it ends or is shed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsServer::State& state)
      : stream_(std::move(socket)),
        buffer_(state.limits.requestBytes),
        state_(state),
        started_(std::chrono::steady_clock::now()),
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
    readMore();
  }

  /// True until the whole request has come.
  bool waiting() const { return !parser_.is_done(); }
  /// From when it may be shed while waiting: its grace over.
  std::chrono::steady_clock::time_point sheddable() const { return started_ + state_.limits.grace; }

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

  /// Gives up its place to a connection parked for one.
  void finish() {
    leave();
    admitParked(state_);
  }

  void readMore() {
    http::async_read_some(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code failed,
                                                                                 std::size_t parsed) {
      self->onRead(failed, parsed);
    });
  }

  void onRead(beast::error_code failed, std::size_t parsed) {
    // Boost 1.74's header limit bounds what one parse looks at, not the
    // header: the fields parsed are taken from the buffer and kept. So the
    // bytes parsed are counted here, or a stream of short fields would grow
    // the memory until the deadline.
    parsed_ += parsed;
    // The deadline, a bound, a bad request or a close: nothing is owed. Nor
    // to one shed after its request had come but before this ran.
    if (failed || !placed_ || parsed_ > state_.limits.requestBytes) {
      finish();
      return;
    }
    if (!parser_.is_done()) {
      readMore();
      return;
    }
    stream_.expires_at(started_ + state_.limits.deadline);
    response_ = answer(parser_.get(), *state_.latest());
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->finish();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  MetricsServer::State& state_;
  std::chrono::steady_clock::time_point started_;
  std::size_t parsed_ = 0;  ///< bytes of the request taken by the parser so far
  std::list<Session*>::iterator place_;
  bool placed_ = true;
};

/// The session that has waited longest for its request; nullptr when every
/// one has its request.
Session* oldestWaiting(const MetricsServer::State& state) {
  const auto waiting = std::find_if(state.sessions.begin(), state.sessions.end(),
                                    [](const Session* session) { return session->waiting(); });
  return waiting == state.sessions.end() ? nullptr : *waiting;
}

/// True when there is a place for one more session, after shedding the
/// oldest one still waiting for its request if its grace is over. A
/// client's request comes within milliseconds of its connect, so the one
/// that has waited longest is the likeliest to be idle, and the grace gives
/// every new one its chance before a newer one can take its place. One
/// being answered is never shed: its deadline ends it soon enough.
bool makeRoom(MetricsServer::State& state) {
  if (state.sessions.size() < state.limits.connections) return true;
  Session* const waiting = oldestWaiting(state);
  if (waiting == nullptr || std::chrono::steady_clock::now() < waiting->sheddable()) return false;
  waiting->shed();
  return true;
}

/// Wakes the parked connection when the oldest session waiting for its
/// request may be shed; a session that ends wakes it too.
void awaitRoom(MetricsServer::State& state) {
  const Session* const waiting = oldestWaiting(state);
  if (waiting == nullptr) return;
  state.room.expires_at(waiting->sheddable());
  state.room.async_wait([&state](beast::error_code failed) {
    if (!failed) admitParked(state);
  });
}

void acceptNext(MetricsServer::State& state) {
  state.acceptor.async_accept([&state](beast::error_code failed, tcp::socket socket) {
    if (failed == asio::error::operation_aborted) return;
    if (failed) {
      acceptNext(state);
      return;
    }
    state.parked.emplace(std::move(socket));
    admitParked(state);
  });
}

/// Starts the parked connection's session and accepts the next once it has
/// a place; until then it stays parked, its request, if any, waiting in the
/// kernel, and later clients wait in the listen queue in the order they came.
void admitParked(MetricsServer::State& state) {
  if (!state.parked) return;
  if (!makeRoom(state)) {
    awaitRoom(state);
    return;
  }
  std::make_shared<Session>(std::move(*state.parked), state)->start();
  state.parked.reset();
  acceptNext(state);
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
