// A label of an exposition's samples, as the model holds it.
#pragma once

#include <string>

/// One label of a sample: a checked name and its value as given (escaped
/// when written).
struct MetricLabel {
  std::string name;
  std::string value;

  bool operator==(const MetricLabel&) const = default;
};
