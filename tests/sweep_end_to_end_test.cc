// pollmeter-sweep run from outside on the real pollmeter, in a private Xvfb
// that each test starts itself; observed through its JSON, its files, its
// output and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Finished {
  int status = -1;  ///< exit status; -1 when it did not exit (a signal, or the timeout)
  std::string out;
  std::string err;
};

/// A process with its standard output and error piped to this test.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment, int extraFd = -1) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (error != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(error);
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  /// Reads until standard error holds `text` or the deadline passes.
  bool waitForError(const std::string& text, Clock::time_point deadline) {
    while (finished_.err.find(text) == std::string::npos) {
      if (Clock::now() >= deadline || !readSome(deadline)) return false;
    }
    return true;
  }

  /// Reads both streams to their end and reaps it; kills it at the deadline.
  Finished finish(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) readSome(deadline);
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    finished_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished_;
  }

 private:
  bool readSome(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out_, err_})
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    if (count == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, count, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      const bool isOut = fds[i].fd == out_;
      if (got > 0) {
        (isOut ? finished_.out : finished_.err).append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (isOut ? out_ : err_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  Finished finished_;
};

Finished runSweep(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::chrono::seconds timeout) {
  std::vector<std::string> args{POLLMETER_SWEEP_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  Child sweep(args, environment);
  return sweep.finish(timeout);
}

/// A private Xvfb for one test.
class SweepDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int number[2];
    ASSERT_EQ(::pipe(number), 0);
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                             "tcp"},
                    std::vector<std::string>{}, number[1]);
    ::close(number[1]);
    std::string reply;
    const auto deadline = Clock::now() + 20s;
    while (reply.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd fd{number[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t got = ::read(number[0], buffer, sizeof buffer);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(number[0]);
    ASSERT_NE(reply.find('\n'), std::string::npos) << "Xvfb did not report a display number (is Xvfb on PATH?)";
    display_ = "DISPLAY=:" + reply.substr(0, reply.find('\n'));
  }

  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      (void)server_->finish(5s);
    }
  }

  std::string display_;
  std::optional<Child> server_;
};

TEST_F(SweepDisplayTest, TwoVariantsWithARealHintAreComparedThroughTheJson) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-end-to-end-" + std::to_string(::getpid()));
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0,SDL_AUTO_UPDATE_SENSORS=0",
                                   "--seconds", "3", "--rounds", "2", "--json", "--save", saved.string()},
                                  {display_}, 60s);
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  ASSERT_EQ(document["captures"].size(), 2u);
  EXPECT_EQ(document["captures"][0]["name"], "default");
  EXPECT_EQ(document["captures"][1]["name"], "quiet");
  for (const Json& capture : document["captures"]) {
    // A line from each of its two runs at least: on a loaded machine the
    // start-up can take most of a run.
    EXPECT_GE(capture["lines"].get<int>(), 2) << capture["name"];
    EXPECT_GT(capture["drain_ms"]["p50"].get<double>(), 0.0);
  }
  const Json& comparison = document["comparisons"][0];
  EXPECT_TRUE(comparison["verdict"] == "slower" || comparison["verdict"] == "faster" ||
              comparison["verdict"] == "no clear difference");
  EXPECT_GE(comparison["p_value"].get<double>(), 0.0);
  const Json& quiet = document["sweep"]["variants"][1];
  EXPECT_EQ(quiet["changes"]["SDL_AUTO_UPDATE_JOYSTICKS"], "0");
  EXPECT_EQ(quiet["runs_measured"], 2);
  EXPECT_TRUE(quiet["rounds_p_value"].is_number());
  ASSERT_EQ(document["sweep"]["runs"].size(), 4u);
  for (const Json& run : document["sweep"]["runs"]) {
    EXPECT_EQ(run["ended_with"], "status 0") << run.dump();
    EXPECT_TRUE(std::filesystem::file_size(saved / (run["variant"].get<std::string>() + "-" +
                                                     std::to_string(run["round"].get<int>()) + ".txt")) > 0);
  }
  EXPECT_NE(sweep.err.find("round 2: quiet default"), std::string::npos) << sweep.err;
  std::filesystem::remove_all(saved);
}

TEST_F(SweepDisplayTest, EveryMotionIsCounted) {
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--motions", "400",
                                   "--seconds", "3", "--rounds", "1", "--json"},
                                  {display_}, 60s);
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  for (std::size_t index = 0; index < 2; ++index) {
    const auto motions = document["sweep"]["runs"][index]["motions"].get<std::uint64_t>();
    const auto events = document["captures"][index]["events"]["total"].get<std::uint64_t>();
    // 400 a second from the moment the window shows, which on a loaded
    // machine can take most of the run.
    EXPECT_GT(motions, 100u);
    // Each motion is one event; the window's own (shown, entered, focus)
    // come on top.
    EXPECT_GE(events, motions);
    EXPECT_LE(events, motions + 20) << "more events than motions and the window's own";
  }
}

TEST_F(SweepDisplayTest, ProfileShowsWhereEachVariantsTimeGoes) {
  // perf takes a good part of a second to attach on a loaded machine: runs
  // long enough that most samples are of the drain loop, not of start-up.
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--profile", "--seconds", "3",
                                   "--rounds", "1"},
                                  {display_}, 90s);
  if (sweep.status == 2 && sweep.err.find("--profile") != std::string::npos)
    GTEST_SKIP() << "perf cannot record here: " << sweep.err;
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  for (const char* expected : {"by shared object", "top functions", "libSDL2", "libc.so"})
    EXPECT_NE(sweep.out.find(expected), std::string::npos) << expected << " in\n" << sweep.out;
}

TEST_F(SweepDisplayTest, CtrlCEndsTheRunCleanlyAndPrintsWhatWasMeasured) {
  Child sweep({POLLMETER_SWEEP_PATH, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "30", "--rounds",
               "2"},
              {display_});
  ASSERT_TRUE(sweep.waitForError("round 2:", Clock::now() + 10s));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(sweep.pid(), SIGINT), 0);
  const auto interruptedAt = Clock::now();
  const Finished finished = sweep.finish(30s);
  EXPECT_LT(Clock::now() - interruptedAt, 10s);
  EXPECT_EQ(finished.status, 1) << finished.err;
  EXPECT_NE(finished.out.find("interrupted"), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("default     1"), std::string::npos) << "the run that Ctrl-C ended is measured\n"
                                                                   << finished.out;
  EXPECT_EQ(finished.err.find("failed"), std::string::npos) << finished.err;
}

TEST(SweepUsageTest, BadInputIsAUsageErrorAndNothingRuns) {
  const std::vector<std::vector<std::string>> cases{
      {"--variant", "no-colon"},
      {"--variant", "a/b:X=1"},
      {"--preset", "nope"},
      {"--variant", "x:A=1", "--program", "/nonexistent/probe"},
      {"--variants", "/nonexistent/variants.txt"},
      {"--sdl", "/nonexistent/libSDL2-2.0.so.0"},
      {"--variant", "x:A=1", "--variant", "x:B=1"},
      {"--variant", "x:A=1", "y:B=1"},  // one variant an occurrence
      {},
      {"--rounds", "0", "--variant", "x:A=1"},
  };
  for (const auto& arguments : cases) {
    const Finished sweep = runSweep(arguments, {}, 20s);
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_EQ(sweep.status, 2) << shown;
    EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << shown << ": it planned runs";
    EXPECT_NE(sweep.err.find_first_not_of(" \n"), std::string::npos) << shown << ": no message";
  }
  // Both occurrences are taken: what is refused is the name, not a second --variant.
  const Finished twice = runSweep({"--variant", "x:A=1", "--variant", "x:B=1"}, {}, 20s);
  EXPECT_NE(twice.err.find("two variants are named x"), std::string::npos) << twice.err;
}

TEST(SweepUsageTest, HelpHasTheExitStatusesAndVersionTheVersion) {
  const Finished help = runSweep({"--help"}, {}, 20s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done; 1 a run failed"), std::string::npos) << help.out;
  const Finished version = runSweep({"--version"}, {}, 20s);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pollmeter-sweep ", 0), 0u) << version.out;
}

}  // namespace
