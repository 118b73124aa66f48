// The exposition served over HTTP while a live capture is read, for
// Prometheus to scrape: GET /metrics and nothing else, on a thread of its
// own, so that no client can stop the summary or grow its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// Where --serve listens.
struct ServeAddress {
  std::string host = "127.0.0.1";  ///< an IPv4 or IPv6 address, never a name to resolve
  unsigned short port = 0;         ///< 0: one the system picks
};

/// "PORT", "ADDRESS:PORT" or "[IPV6]:PORT" (ADDRESS 127.0.0.1 when not
/// given); nullopt with `error` set when it is not one of those, or the
/// address is not a numeric IP address.
std::optional<ServeAddress> parseServeAddress(std::string_view text, std::string& error);

/// The warning, one line without the program's name, that `address`
/// reaches beyond loopback (0.0.0.0, [::] or any other host's address);
/// empty for a loopback address.
std::string exposureWarning(const ServeAddress& address);

/// What bounds the server's clients.
struct ServeLimits {
  /// Served at once (at least 1). At the bound, the oldest one still
  /// waiting for its request is shed for the next once its grace is over;
  /// until then, or while every one has its request, the next waits.
  std::size_t connections = 8;
  std::size_t requestBytes = 8192;                  ///< the request line and headers; a request has no body
  std::chrono::milliseconds grace{500};             ///< from a session's start, while it cannot be shed
  std::chrono::milliseconds requestDeadline{2000};  ///< from a session's start to the request's last byte
  std::chrono::milliseconds deadline{5000};         ///< from a session's start to the response's last byte
};

/// Answers GET /metrics with the exposition last published, in OpenMetrics
/// when the request's Accept header asks for it, else in the Prometheus
/// text format. Anything else gets 404 or 405 without content, and every
/// connection is closed after its one response.
class MetricsServer {
 public:
  /// A server listening at `address`; nullptr with `error` set when it
  /// cannot bind there.
  static std::unique_ptr<MetricsServer> start(const ServeAddress& address, const ServeLimits& limits,
                                              std::string& error);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  /// Stops serving: open connections are dropped.
  ~MetricsServer();

  /// The exposition from now on, in both formats.
  void publish(std::string openMetrics, std::string prometheusText);

  /// The port listened on (the one picked, for port 0).
  unsigned short port() const;

  struct State;

 private:
  explicit MetricsServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
