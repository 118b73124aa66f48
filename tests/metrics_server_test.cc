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
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {


/// A client connection to 127.0.0.1:`port`, closed at the end.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
  /// False once the server has closed its end (a reset included).
  bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }

  /// Everything the server sends until it closes, or what came within
  /// `wait`; `closed` tells which.
  std::string receive(std::chrono::milliseconds wait, bool& closed) {
    std::string text;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ServeLimits limits;
    limits.connections = 3;
    limits.requestBytes = 1024;
    limits.deadline = std::chrono::milliseconds(600);
    server_ = MetricsServer::start({"127.0.0.1", 0}, limits, error);
    ASSERT_TRUE(server_) << error;
    server_->publish("open metrics\n# EOF\n", "prometheus text\n");
  }

  /// The whole response to `text` on a new connection.
  std::string exchange(const std::string& text) {
    Client client(server_->port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(text));
    bool closed = false;
    std::string response = client.receive(std::chrono::seconds(5), closed);
    EXPECT_TRUE(closed) << "the server kept the connection open after its response";
    return response;
  }

  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersOnlyGetMetricsInTheFormatAskedFor) {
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

TEST_F(MetricsServerTest, CutsOffSlowAndOversizedClientsAndGoesOn) {
  // One byte every 100 ms: each arrives in time, the request never does.
  // Whole, it would take 30 s, fifty times the deadline: however late the
  // server gets to its deadline, the request is cut off before its end.
  Client slow(server_->port());
  const std::string text = request("GET /metrics HTTP/1.1", "X-Filler: " + std::string(250, 'x') + "\r\n");
  std::size_t sent = 0;
  while (sent < text.size() && slow.send(text.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool closed = false;
  EXPECT_EQ(slow.receive(std::chrono::seconds(2), closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, text.size()) << "the whole request went through, a byte at a time";

  // Headers beyond the bound are not read to their end.
  Client large(server_->port());
  (void)large.send("GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(std::size_t{64} << 10, 'x') + "\r\n\r\n");
  EXPECT_EQ(large.receive(std::chrono::seconds(2), closed).find("200 OK"), std::string::npos);
  EXPECT_TRUE(closed);

  EXPECT_TRUE(exchange(request("GET /metrics HTTP/1.1")).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(MetricsServerTest, ClosesConnectionsBeyondItsBoundAndServesOnceTheyGo) {
  // A deadline no load reaches: the idle ones stay open until they close,
  // however late the one too many is accepted.
  std::string error;
  ServeLimits limits;
  limits.connections = 3;
  limits.deadline = std::chrono::seconds(60);
  const std::unique_ptr<MetricsServer> server = MetricsServer::start({"127.0.0.1", 0}, limits, error);
  ASSERT_TRUE(server) << error;
  server->publish("open metrics\n# EOF\n", "prometheus text\n");
  // Connections are accepted in the order they were made, so the fourth is
  // the one too many whenever the server gets to it.
  std::vector<std::unique_ptr<Client>> idle(3);
  std::generate(idle.begin(), idle.end(), [&] { return std::make_unique<Client>(server->port()); });
  Client extra(server->port());
  bool closed = false;
  (void)extra.send(request("GET /metrics HTTP/1.1"));
  EXPECT_EQ(extra.receive(std::chrono::seconds(30), closed), "");
  EXPECT_TRUE(closed);
  idle.clear();
  // Served again once their close is seen, which the server does when it
  // gets to it: each try that comes before is turned away, not an error.
  std::string response;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !response.starts_with("HTTP/1.1 200 OK") && std::chrono::steady_clock::now() < until;) {
    Client again(server->port());
    (void)again.send(request("GET /metrics HTTP/1.1"));
    response = again.receive(std::chrono::seconds(30), closed);
  }
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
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
