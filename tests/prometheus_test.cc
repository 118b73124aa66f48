// Environment: Debian's prometheus, prometheus-pushgateway and promtool,
// each started by the test on a free loopback port, with its data in the
// test's scratch folder; no display. pollmeter-summary's expositions of
// three captures are pushed as three machines and scraped through the
// gateway, and one capture is scraped as pollmeter-summary --live --serve
// reads it; Prometheus's answers must agree with pollmeter-summary's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/openmetrics.h"
#include "harness.h"
#include "report_grammar.h"

namespace {

using harness::Clock;

/// Lines written at 1 MHz (milliseconds = ticks / 1000), as the probes
/// print them.
std::string reportLine(int ticks, int events) {
  // 902 ticks and 3 events give "time: 0.902ms | sample:   902 | events:  3". Ticks must not be
  // negative, as the remainder would carry its own sign into the decimals. Events must stay below
  // 100: the grammar's field is three wide in total, and a third digit would still get the space
  // before it here.
  char text[96];
  (void)std::snprintf(text, sizeof text, "time: %d.%03dms | sample: %5d | events: %2d\n", ticks / 1000,
                      ticks % 1000, ticks, events);
  return text;
}

/// Machine `machine` (0, 1, 2): 400 lines whose drains spread around a
/// level of its own, a slow one every 50 lines.
std::vector<std::string> machineLines(int machine) {
  std::vector<std::string> lines;
  // The levels are 9, 15 and 21 ticks, so the three machines overlap without being alike.
  const int level = 9 + 6 * machine;
  for (int line = 1; line <= 400; ++line) {
    const int ticks = line % 50 == 0 ? 900 + machine : level + (line * 7 + machine) % 11;
    // Eighty of the 400 lines carry events, which makes totals of 80, 160 and 240 for the three
    // machines and 480 for their pool. Different totals let a mixed-up machine show.
    lines.push_back(reportLine(ticks, line % 5 == 0 ? 1 + machine : 0));
  }
  return lines;
}

// Machine numbers count from 0 and file names from 1, so machine 0 is in m1.txt. The stream closes
// as the function returns, so a program started afterwards reads the whole file.
std::filesystem::path writeCapture(const std::filesystem::path& folder, int machine) {
  std::filesystem::path path = folder / ("m" + std::to_string(machine + 1) + ".txt");
  std::ofstream file(path, std::ios::binary);
  for (const std::string& line : machineLines(machine)) file << line;
  return path;
}

// Runs a program to its end with no environment entries given for it, allowing 30 s. Nothing is
// asserted here: callers check the status and put the program's error output into their message.
harness::Finished run(const std::vector<std::string>& args) {
  harness::PipedRun program(args, {});
  return program.finish(std::chrono::seconds(30));
}

/// The result of a PromQL instant query: the single sample's value, NaN
/// when there is none (yet).
double query(unsigned short prometheus, const std::string& promql) {
  std::string target = "/api/v1/query?query=";
  // The expression is percent-encoded byte by byte, as braces, quotes and equals signs have no
  // place in a query string: '{' becomes %7B and '=' becomes %3D. The loop variable is unsigned
  // because std::isalnum is undefined for negative values other than EOF.
  for (const unsigned char c : promql) {
    const bool plain = std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-';
    // Holds the percent sign, two hexadecimal digits and the terminating null.
    char escaped[4];
    (void)std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    target += plain ? std::string(1, static_cast<char>(c)) : std::string(escaped);
  }
  const harness::HttpResponse response = harness::httpExchange(prometheus, "GET", target);
  // NaN equals nothing, itself included, so a failed query can neither end awaitValue's loop early
  // nor pass an EXPECT_EQ.
  if (response.status != 200) return std::nan("");
  const nlohmann::json result = nlohmann::json::parse(response.body).at("data").at("result");
  // More than one series gives NaN as well, so an expression must select or aggregate down to a
  // single one.
  if (result.size() != 1) return std::nan("");
  // Prometheus gives a sample as a pair of timestamp and value, with the value as a string, hence
  // the conversion from text.
  return std::stod(result.at(0).at("value").at(1).get<std::string>());
}

/// Queries until `promql` gives `expected`, 30 s at most; the last value.
double awaitValue(unsigned short prometheus, const std::string& promql, double expected) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  double value = std::nan("");
  while (Clock::now() < deadline) {
    value = query(prometheus, promql);
    // The comparison is exact, which suits the whole counts awaited here; a computed fraction
    // might never match and would use up the 30 s. While the series does not exist yet the value
    // is NaN and the polling goes on.
    if (value == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // On a timeout the caller's own EXPECT_EQ fails and shows the last value seen.
  return value;
}

/// The width (s) of the exposition's bucket that holds `seconds`.
double bucketWidth(double seconds) {
  const std::array<double, kDrainBucketEdges>& edges = drainBucketEdges();
  // The upper edge belongs to its bucket, as with Prometheus's le label. The search starts at 1
  // because a width needs the edge below; a value under the first edge therefore gets the width
  // between the first two.
  for (std::size_t index = 1; index < edges.size(); ++index)
    if (seconds <= edges[index]) return edges[index] - edges[index - 1];
  // Past the last edge the bucket is open and has no width, so the last edge itself serves as a
  // loose tolerance.
  return edges.back();
}

// Skips a test when one of the three programs cannot be found, as GTEST_SKIP in SetUp keeps the
// test body from running.
class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // command is a shell builtin and not a program of its own, so the lookup has to go through sh.
    for (const char* program : {"prometheus", "prometheus-pushgateway", "promtool"})
      if (run({"sh", "-c", std::string("command -v ") + program}).status != 0)
        GTEST_SKIP() << program << " is not installed (tools/install-deps installs it)";
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's files. The servers
  // are locals of the test body and are destroyed before this folder is.
  harness::ScratchFolder scratch_;
};

// Takes the expected figures from pollmeter-summary's JSON first, then brings the same captures to
// Prometheus by two routes, the gateway and a live server, and compares. Counts must agree
// exactly; medians only to within a bucket, since a histogram keeps no single drains.
TEST_F(PrometheusTest, PushedMachinesAndAServedCaptureAgreeWithTheSummary) {
  const std::filesystem::path& folder = scratch_.path();
  const std::vector<std::string> captures = {writeCapture(folder, 0).string(), writeCapture(folder, 1).string(),
                                             writeCapture(folder, 2).string()};
  const std::vector<std::string> written = machineLines(0);
  // reportLine formats its lines by hand, so they are held to the real grammar before anything is
  // built on them. Machine 0 stands in for the others, which differ only in their numbers.
  ASSERT_TRUE(std::all_of(written.begin(), written.end(), [](const std::string& line) {
    return matchesReportGrammar(line);
  })) << "the captures are not report lines";

  // The figures to agree with: the pool of all three lines, and the first.
  harness::Finished merged = run({POLLMETER_SUMMARY_PATH, "--merge", "--json", captures[0], captures[1], captures[2]});
  ASSERT_EQ(merged.status, 0) << merged.err;
  // Merging leaves one entry in the captures array, the pool of the three files with its 1200
  // lines.
  const nlohmann::json pool = nlohmann::json::parse(merged.out).at("captures").at(0);
  harness::Finished first = run({POLLMETER_SUMMARY_PATH, "--json", captures[0]});
  ASSERT_EQ(first.status, 0) << first.err;
  // The first capture alone: the live server is later fed the same lines, so these are its
  // expected figures.
  const nlohmann::json single = nlohmann::json::parse(first.out).at("captures").at(0);

  const unsigned short gatewayPort = harness::freeLoopbackPort();
  harness::HttpServer gateway({"prometheus-pushgateway", "--web.listen-address=127.0.0.1:" + std::to_string(gatewayPort)},
                              gatewayPort, "/-/ready", folder / "pushgateway.log");
  // A server that did not come up stops the test here, with the reason in the message, and not
  // later as an unexplained failed push.
  ASSERT_EQ(gateway.failure(), "");
  for (std::size_t machine = 0; machine < captures.size(); ++machine) {
    const std::string name = "m" + std::to_string(machine + 1);
    harness::Finished text =
        run({POLLMETER_SUMMARY_PATH, "--prometheus-text", "--label", "lab=ci", captures[machine]});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::filesystem::path saved = folder / (name + ".prom");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // promtool opens the file.
    std::ofstream(saved) << text.out;
    // The path is passed as the shell's $0 and quoted there, so it needs no escaping inside the
    // script. promtool check metrics reads the exposition from its standard input.
    harness::Finished lint = run({"sh", "-c", "promtool check metrics < \"$0\"", saved.string()});
    EXPECT_EQ(lint.status, 0) << "promtool check metrics:\n" << lint.out << lint.err;
    // The gateway turns the job and instance in the path into labels of the pushed series. PUT
    // replaces a whole group, so each machine needs an instance of its own, or the last push would
    // be the only one left.
    const harness::HttpResponse pushed =
        harness::httpExchange(gatewayPort, "PUT", "/metrics/job/pollmeter/instance/" + name, text.out);
    ASSERT_EQ(pushed.status, 200) << pushed.failure << pushed.body;
  }

  // The live capture: all but its last line, then that one more than a
  // second after the server has shown the others, so that its refresh, at
  // most once a second and only as input comes, has them all however late
  // the server got to them.
  const unsigned short servePort = harness::freeLoopbackPort();
  harness::Pipe input = harness::makePipe();
  const std::string serveLog = (folder / "serve.log").string();
  // Creates the log beforehand, because the child opens it without O_CREAT.
  std::ofstream(serveLog).flush();
  const pid_t serving = harness::spawnProcess(
      {POLLMETER_SUMMARY_PATH, "--live", "--serve", "127.0.0.1:" + std::to_string(servePort), "--label", "lab=ci"},
      harness::inheritedEnvironment(),
      {{0, input.read.get()}, {1, -1, "/dev/null", O_WRONLY}, {2, -1, serveLog.c_str(), O_WRONLY | O_APPEND}});
  ASSERT_GT(serving, 0);
  // Leaves the child's copy as the only read end, so that a write after the child has died fails
  // instead of filling a pipe nobody reads.
  input.read.reset();
  const std::vector<std::string> live = machineLines(0);
  std::string text;
  for (std::size_t index = 0; index + 1 < live.size(); ++index) text += live[index];
  // The 399 lines of 43 bytes make 17157 bytes, which fit into Linux's default pipe buffer of 64
  // KiB, so a single write can take them whole even before the child reads.
  ASSERT_EQ(::write(input.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The leading space makes the sample's value exactly 399; without it 1399 would match too.
  const std::string firstLines = " " + std::to_string(live.size() - 1);
  auto showsFirstLines = [&](const std::string& body) {
    std::istringstream samples(body);
    for (std::string sample; std::getline(samples, sample);)
      if (sample.starts_with("pollmeter_lines_total") && sample.ends_with(firstLines)) return true;
    return false;
  };
  harness::HttpResponse firstServed;
  // The body starts out empty, so the server is asked at least once. Replies that do not show the
  // count yet, as while the server is starting, just lead to another try after 50 ms.
  for (const auto deadline = Clock::now() + std::chrono::seconds(30);
       !showsFirstLines(firstServed.body) && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    firstServed = harness::httpExchange(servePort, "GET", "/metrics");
  ASSERT_TRUE(showsFirstLines(firstServed.body)) << "the server did not show the first lines\n" << firstServed.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(::write(input.write.get(), live.back().data(), live.back().size()),
            static_cast<ssize_t>(live.back().size()));

  const unsigned short prometheusPort = harness::freeLoopbackPort();
  const std::filesystem::path config = folder / "prometheus.yml";
  // With honor_labels the pushed job and instance labels stay as they are. Otherwise Prometheus
  // would rename them to exported_job and exported_instance and set job to gateway, and the
  // selector for job pollmeter would find nothing. The live job has no such labels, so its series
  // get job live from here.
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        << "scrape_configs:\n"
                        << "  - job_name: gateway\n    honor_labels: true\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << gatewayPort << "']\n"
                        << "  - job_name: live\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << servePort << "']\n";
  // Prometheus starts last, when both targets already answer, and scrapes them once a second.
  harness::HttpServer prometheus({"prometheus", "--config.file=" + config.string(),
                                  "--storage.tsdb.path=" + (folder / "data").string(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                                 prometheusPort, "/-/ready", folder / "prometheus.log");
  ASSERT_EQ(prometheus.failure(), "");

  // The three machines: every count exact, the p50 within one bucket.
  const std::string machines = "{job=\"pollmeter\",lab=\"ci\"}";
  // Waits until the gateway's three groups have been scraped. The queries after it ask only once,
  // so they have to come after this wait.
  EXPECT_EQ(awaitValue(prometheusPort, "count(pollmeter_lines_total" + machines + ")", 3), 3);
  EXPECT_EQ(query(prometheusPort, "sum(pollmeter_lines_total" + machines + ")"), pool.at("lines").get<double>());
  // Each line contributes one drain, so the histograms' counts add up to the number of lines.
  EXPECT_EQ(query(prometheusPort, "sum(pollmeter_drain_seconds_count" + machines + ")"),
            pool.at("lines").get<double>());
  EXPECT_EQ(query(prometheusPort, "sum(pollmeter_events_total" + machines + ")"), pool.at("events").at("total").get<double>());
  // The summary gives milliseconds and the exposition seconds.
  const double poolP50 = pool.at("drain_ms").at("p50").get<double>() / 1000;
  const double fleetP50 =
      query(prometheusPort, "histogram_quantile(0.5, sum by (le) (pollmeter_drain_seconds_bucket" + machines + "))");
  // histogram_quantile interpolates inside the bucket the median falls into, so its answer can be
  // off by up to that bucket's width.
  EXPECT_NEAR(fleetP50, poolP50, bucketWidth(poolP50));
  std::printf("three machines: Prometheus p50 %.6g s, the merge's p50 %.6g s, bucket width %.3g s\n", fleetP50,
              poolP50, bucketWidth(poolP50));

  // The capture being read, scraped from --serve.
  const std::string served = "{job=\"live\",lab=\"ci\"}";
  // Earlier scrapes may have seen 399 lines, hence the wait for 400. It also covers the queries
  // below, which ask once.
  EXPECT_EQ(awaitValue(prometheusPort, "pollmeter_lines_total" + served, 400), 400)
      << "the server's log:\n" << std::ifstream(serveLog).rdbuf();
  EXPECT_EQ(query(prometheusPort, "pollmeter_events_total" + served), single.at("events").at("total").get<double>());
  const double singleP50 = single.at("drain_ms").at("p50").get<double>() / 1000;
  const double servedP50 =
      query(prometheusPort, "histogram_quantile(0.5, sum by (le) (pollmeter_drain_seconds_bucket" + served + "))");
  EXPECT_NEAR(servedP50, singleP50, bucketWidth(singleP50));
  std::printf("served capture: Prometheus p50 %.6g s, the summary's p50 %.6g s\n", servedP50, singleP50);

  // Closing the only write end gives the server the end of its input, on which it must exit by
  // itself. It has to come before the wait, which would otherwise run out.
  input.write.reset();
  const std::optional<harness::ExitRecord> ended = harness::waitForExit(serving, Clock::now() + std::chrono::seconds(10));
  // The process is killed before the assertion, which returns from the test at once and would
  // leave it running.
  if (!ended) harness::endProcess(serving, SIGKILL, std::chrono::milliseconds(0));
  ASSERT_TRUE(ended) << "pollmeter-summary --serve did not end at the end of its input";
  EXPECT_TRUE(WIFEXITED(ended->waitStatus) && WEXITSTATUS(ended->waitStatus) == 0)
      << harness::describeWaitStatus(ended->waitStatus);
}

// Runs one short round of the sweep on a virtual X display and checks the labels and the syntax of
// its exposition. The variant label must come before the one given on the command line.
TEST_F(PrometheusTest, TheSweepsExpositionPassesPromtool) {
  harness::Xvfb xvfb;
  ASSERT_EQ(xvfb.failure(), "");
  harness::PipedRun sweep({POLLMETER_SWEEP_PATH, "--program", POLLMETER_PATH, "--variant", "other:SOME_SETTING=1",
                           "--rounds", "1", "--seconds", "0.5", "--prometheus-text", "--label", "lab=ci"},
                          {"DISPLAY=" + xvfb.display()});
  const harness::Finished finished = sweep.finish(std::chrono::seconds(60));
  ASSERT_EQ(finished.status, 0) << finished.err;
  // The blank after a closing brace shows that the label set ends there. The info series is
  // matched only up to the opening quote of sdl_version, as its value depends on the installed
  // library.
  for (const char* series : {"pollmeter_lines_total{variant=\"default\",lab=\"ci\"} ",
                             "pollmeter_lines_total{variant=\"other\",lab=\"ci\"} ",
                             "pollmeter_info{variant=\"other\",lab=\"ci\",program=\"pollmeter\",sdl_version=\"",
                             ",video_driver=\"x11\","})
    EXPECT_NE(finished.out.find(series), std::string::npos) << series << "\n" << finished.out;
  const std::filesystem::path saved = scratch_.path() / "sweep.prom";
  std::ofstream(saved) << finished.out;
  harness::Finished lint = run({"sh", "-c", "promtool check metrics < \"$0\"", saved.string()});
  EXPECT_EQ(lint.status, 0) << "promtool check metrics:\n" << lint.out << lint.err;
}

}  // namespace
