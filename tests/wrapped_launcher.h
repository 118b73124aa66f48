// Test doubles over the system's processes: real children started through
// the system's launcher, with one behaviour changed or one fact recorded by
// the double that wraps each of them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sweep/process.h"

/// A real child, every call handed on to it; a double overrides the calls
/// it changes.
class ForwardingChild : public ChildProcess {
 public:
  explicit ForwardingChild(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  long id() const override { return child_->id(); }
  void wait(std::chrono::milliseconds timeout, std::string& out, std::string& err) override {
    child_->wait(timeout, out, err);
  }
  std::optional<ProcessEnd> end() override { return child_->end(); }
  void requestEnd() override { child_->requestEnd(); }
  void kill() override { child_->kill(); }
  std::vector<std::string> loadedSdl() const override { return child_->loadedSdl(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

/// The system's launcher, each child it starts handed to `wrap` before the
/// caller sees it.
class WrappingLauncher : public ProcessLauncher {
 public:
  using ProcessLauncher::start;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const Placement& placement,
                                      std::string& error) final {
    std::unique_ptr<ChildProcess> child = system_->start(argv, environment, placement, error);
    return child ? wrap(std::move(child)) : nullptr;
  }
  std::vector<std::string> environment() const override { return system_->environment(); }

 protected:
  /// What the caller gets in place of `child`, a process just started.
  virtual std::unique_ptr<ChildProcess> wrap(std::unique_ptr<ChildProcess> child) = 0;

 private:
  std::unique_ptr<ProcessLauncher> system_ = systemLauncher();
};
