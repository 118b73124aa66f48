// Environment: loopback TCP; no display. Each case starts its own server on
// a port the system picks.
#include "summary/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

/// A client connection to 127.0.0.1:`port`, closed at the end.
class Client {
 public:
  /// `receiveBuffer`: the socket's receive buffer in bytes, 0 for the
  /// system's.
  explicit Client(unsigned short port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  int descriptor() const { return fd_; }
  /// False once the server has closed its end (a reset included).
  bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }

  /// Everything the server sends until it closes, or what came within
  /// `wait`; `closed` tells which.
  std::string receive(milliseconds wait, bool& closed) {
    std::string text;
    closed = false;
    const auto deadline = steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return text;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed = true;
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

  /// True when the server closes the connection unanswered within `wait`.
  bool closedUnanswered(milliseconds wait) {
    bool closed = false;
    return receive(wait, closed).empty() && closed;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

/// Deadlines short enough to wait for: the request's, then the exchange's.
ServeLimits quickLimits() {
  ServeLimits limits;
  limits.requestBytes = 1024;
  limits.requestDeadline = milliseconds(1000);
  limits.deadline = milliseconds(2000);
  return limits;
}

/// Deadlines far beyond any wait of a case, so that only the bound on
/// connections can free a place while it runs.
ServeLimits patientLimits() {
  ServeLimits limits;
  limits.requestDeadline = seconds(60);
  limits.deadline = seconds(120);
  return limits;
}

/// Far below the patient deadlines, and generous for a busy machine: a good
/// client answered within it was not waiting for a deadline to free a place.
constexpr milliseconds kPromptly{5000};

class MetricsServerTest : public ::testing::Test {
 protected:
  void serve(const ServeLimits& limits) {
    std::string error;
    server_ = MetricsServer::start({"127.0.0.1", 0}, limits, error);
    ASSERT_TRUE(server_) << error;
    server_->publish("open metrics\n# EOF\n", "prometheus text\n");
  }

  /// The whole response to `text` on a new connection, closed by the server
  /// within `wait`.
  std::string exchange(const std::string& text, milliseconds wait = kPromptly) {
    Client client(server_->port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(text));
    bool closed = false;
    std::string response = client.receive(wait, closed);
    EXPECT_TRUE(closed) << "the server kept the connection open after its response";
    return response;
  }

  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersOnlyGetMetricsInTheFormatAskedFor) {
  serve(quickLimits());
  struct Case {
    std::string request;
    std::string status;
    std::string body;  ///< empty: none
  };
  const std::vector<Case> cases = {
      {request("GET /metrics HTTP/1.1"), "HTTP/1.1 200 OK", "prometheus text\n"},
      {request("GET /metrics HTTP/1.1", "Accept: application/openmetrics-text;version=1.0.0,text/plain;q=0.5\r\n"),
       "HTTP/1.1 200 OK", "open metrics\n# EOF\n"},
      {request("GET /metrics HTTP/1.0"), "HTTP/1.0 200 OK", "prometheus text\n"},
      {request("GET / HTTP/1.1"), "HTTP/1.1 404 Not Found", ""},
      {request("GET /metrics/../etc/passwd HTTP/1.1"), "HTTP/1.1 404 Not Found", ""},
      {request("POST /metrics HTTP/1.1", "Content-Length: 0\r\n"), "HTTP/1.1 405 Method Not Allowed", ""},
      {request("HEAD /metrics HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed", ""},
  };
  for (const Case& c : cases) {
    const std::string response = exchange(c.request);
    EXPECT_TRUE(response.starts_with(c.status + "\r\n")) << c.request << "\n" << response;
    const std::size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << response;
    EXPECT_EQ(response.substr(body + 4), c.body) << c.request;
  }
  // A body, which no GET needs, or a request that is no HTTP, gets nothing.
  for (const std::string& text : {request("POST /metrics HTTP/1.1", "Content-Length: 5\r\n") + "hello",
                                  std::string("hello\r\n\r\n")})
    EXPECT_EQ(exchange(text).find("200 OK"), std::string::npos) << text;
}

TEST_F(MetricsServerTest, CutsAClientWhoseRequestHasNotComeAtTheRequestsDeadline) {
  const ServeLimits limits = quickLimits();
  serve(limits);
  struct Case {
    const char* what;
    std::string text;  ///< sent as soon as connected
    milliseconds gap;  ///< between its bytes
  };
  // A byte every 100 ms: each arrives in time, the request never does.
  // Whole, it would take 30 s, many times the deadline: however late the
  // server gets to its deadline, the request is cut off before its end.
  const Case cases[] = {
      {"sends nothing", "", milliseconds(0)},
      {"stops within its headers", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", milliseconds(0)},
      {"sends a byte at a time", request("GET /metrics HTTP/1.1", "X-Filler: " + std::string(250, 'x') + "\r\n"),
       milliseconds(100)},
  };
  for (const Case& c : cases) {
    // Before the connection, so that the server's deadline, counted from
    // its accept, cannot have started earlier.
    const auto start = steady_clock::now();
    Client client(server_->port());
    std::size_t sent = 0;
    if (c.gap.count() == 0) {
      if (client.send(c.text)) sent = c.text.size();
    } else {
      while (sent < c.text.size() && client.send(c.text.substr(sent, 1))) {
        ++sent;
        std::this_thread::sleep_for(c.gap);
      }
    }
    EXPECT_TRUE(client.closedUnanswered(kPromptly)) << c.what;
    EXPECT_GE(steady_clock::now() - start, limits.requestDeadline) << c.what << ": cut before its deadline";
    if (c.gap.count() != 0) {
      EXPECT_LT(sent, c.text.size()) << c.what << ": the whole request went through";
    }
  }

  // Headers beyond the bound, in one field or in many, are not read to
  // their end.
  std::string manyFields;
  while (manyFields.size() <= limits.requestBytes) manyFields += "X-A: b\r\n";
  for (const std::string& headers :
       {"X-Filler: " + std::string(std::size_t{64} << 10, 'x') + "\r\n", manyFields, manyFields + manyFields}) {
    Client large(server_->port());
    (void)large.send(request("GET /metrics HTTP/1.1", headers));
    bool closed = false;
    EXPECT_EQ(large.receive(kPromptly, closed).find("200 OK"), std::string::npos) << headers.size() << " bytes";
    EXPECT_TRUE(closed);
  }
  // Up to the bound they are.
  const std::string line = request("GET /metrics HTTP/1.1");
  std::string fitting;
  while (line.size() + fitting.size() + 8 <= limits.requestBytes) fitting += "X-A: b\r\n";
  EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1", fitting)).starts_with("HTTP/1.1 200 OK")) << fitting.size();

  EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(MetricsServerTest, CutsAClientThatNeverReadsItsResponseAtTheExchangesDeadline) {
  const ServeLimits limits = quickLimits();
  serve(limits);
  // Far more than the sockets' buffers hold on either side, so that writing
  // it waits on the client.
  const std::string body(std::size_t{16} << 20, 'x');
  server_->publish(body, body);
  Client client(server_->port(), 4096);
  ASSERT_TRUE(client.send(request("GET /metrics HTTP/1.1")));
  std::this_thread::sleep_for(limits.deadline + milliseconds(300));
  bool closed = false;
  const std::string response = client.receive(seconds(30), closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(response.size(), body.size()) << "the whole response was written to a client that read none of it";

  server_->publish("open metrics\n# EOF\n", "prometheus text\n");
  EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(MetricsServerTest, AnswersAGoodClientWhileEveryPlaceIsHeldShedTheOldest) {
  const ServeLimits limits = patientLimits();
  struct Case {
    const char* what;
    std::string text;  ///< what each holder sends
  };
  const Case cases[] = {
      {"idle", ""},
      {"a request line and no more", "GET /metrics HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    serve(limits);
    std::vector<std::unique_ptr<Client>> holders;
    for (std::size_t i = 0; i < limits.connections; ++i) {
      holders.push_back(std::make_unique<Client>(server_->port()));
      ASSERT_TRUE(holders.back()->send(c.text)) << c.what;
    }
    EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK")) << c.what;
    // The oldest gave up its place; the others keep theirs, and with the good
    // client gone there is room for the next without shedding any.
    EXPECT_TRUE(holders.front()->closedUnanswered(kPromptly)) << c.what;
    EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK")) << c.what;
    for (std::size_t i = 1; i < holders.size(); ++i) {
      bool closed = false;
      (void)holders[i]->receive(milliseconds(100), closed);
      EXPECT_FALSE(closed) << c.what << ": holder " << i << " of " << holders.size() << " was shed";
    }
  }
}

TEST_F(MetricsServerTest, AnswersEveryGoodClientWhileIdleConnectionsAreReopenedWheneverCut) {
  const ServeLimits limits = patientLimits();
  serve(limits);
  // Twice as many idle connections as places, each opened again as soon as
  // the server closes it.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> cuts{0};
  std::promise<void> holding;
  std::thread holder([&] {
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < 2 * limits.connections; ++i) idle.push_back(std::make_unique<Client>(server_->port()));
    holding.set_value();
    while (!stop) {
      std::vector<pollfd> watched(idle.size());
      std::transform(idle.begin(), idle.end(), watched.begin(),
                     [](const auto& client) { return pollfd{client->descriptor(), POLLIN, 0}; });
      if (::poll(watched.data(), watched.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (watched[i].revents == 0) continue;
        ++cuts;
        idle[i] = std::make_unique<Client>(server_->port());
      }
    }
  });
  holding.get_future().wait();
  constexpr int kAskers = 4;
  constexpr int kAsks = 6;
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  askers.reserve(kAskers);
  for (int a = 0; a < kAskers; ++a) {
    askers.emplace_back([&] {
      for (int i = 0; i < kAsks; ++i)
        if (exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK")) ++answered;
    });
  }
  for (std::thread& asker : askers) asker.join();
  stop = true;
  holder.join();
  EXPECT_EQ(answered, kAskers * kAsks);
  EXPECT_GT(cuts, 0U) << "no idle connection was ever shed: the server was never at its bound";
}

TEST(ServeAddressTest, WarnsOfAnAddressBeyondLoopbackOnly) {
  struct Case {
    const char* host;
    const char* shown;  ///< in the warning; nullptr: no warning
  };
  for (const Case& c : {Case{"0.0.0.0", "0.0.0.0"}, Case{"::", "[::]"}, Case{"192.0.2.7", "192.0.2.7"},
                        Case{"2001:db8::1", "[2001:db8::1]"}, Case{"::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
                        Case{"127.0.0.1", nullptr}, Case{"127.3.2.1", nullptr}, Case{"::1", nullptr},
                        Case{"::ffff:127.0.0.1", nullptr}}) {
    const std::string warning = exposureWarning({c.host, 9100});
    if (c.shown == nullptr) {
      EXPECT_EQ(warning, "") << c.host;
      continue;
    }
    EXPECT_EQ(warning, "warning: --serve " + std::string(c.shown) +
                           " listens beyond loopback: any host that can reach it can read the metrics")
        << c.host;
  }
}

TEST(ServeAddressTest, ParsesPortsAndNumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* host;  ///< nullptr: refused
    unsigned short port;
  };
  for (const Case& c : {Case{"9100", "127.0.0.1", 9100}, Case{"0.0.0.0:80", "0.0.0.0", 80},
                        Case{"[::1]:9100", "::1", 9100}, Case{"127.0.0.1:0", "127.0.0.1", 0},
                        Case{"localhost:9100", nullptr, 0}, Case{"9100x", nullptr, 0}, Case{"70000", nullptr, 0},
                        Case{"127.0.0.1:", nullptr, 0}, Case{"", nullptr, 0}, Case{"-1", nullptr, 0},
                        Case{"1.2.3:80", nullptr, 0}}) {
    std::string error;
    const std::optional<ServeAddress> address = parseServeAddress(c.text, error);
    ASSERT_EQ(address.has_value(), c.host != nullptr) << c.text << ": " << error;
    if (!address) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ServeAddressTest, RefusesAPortInUse) {
  std::string error;
  const std::unique_ptr<MetricsServer> first = MetricsServer::start({"127.0.0.1", 0}, {}, error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(MetricsServer::start({"127.0.0.1", first->port()}, {}, error));
  EXPECT_NE(error.find(std::to_string(first->port())), std::string::npos) << error;
}

}  // namespace
