// Synthetic pointer motions into the probe's window (X11, through XTest), so
// that a sweep also measures the drain of a queue that holds events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PointerMotions {
 public:
  virtual ~PointerMotions() = default;
  /// Moves the pointer `count` times inside the window of process `pid`,
  /// each move to a new position; returns how many it made (0 while the
  /// process shows no window yet).
  virtual std::uint64_t move(long pid, std::uint64_t count) = 0;
  /// Returns once the display server has processed every move made.
  virtual void sync() = 0;
};

/// Motions on the display of $DISPLAY; null with `error` set when there is
/// no display, no XTest extension, or this program was built without XTest.
std::unique_ptr<PointerMotions> openPointerMotions(std::string& error);
