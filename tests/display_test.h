// A GoogleTest fixture for tests of a real program on a display: each test
// has a private Xvfb of its own, started before and stopped after it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"

namespace harness {

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace();
    ASSERT_EQ(server_->failure(), "");
    display_ = "DISPLAY=" + server_->display();
  }

  void TearDown() override { server_.reset(); }

  std::string display_;  ///< "DISPLAY=:N", for a program's environment
  std::optional<Xvfb> server_;
};

}  // namespace harness
