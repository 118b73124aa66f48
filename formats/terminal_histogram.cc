/*
 * Takes each capture through four steps: sort its buckets into bins, turn the bins into rows,
 * measure the rows, draw them. The widths and the bar scale are known only once all rows exist,
 * hence the separate drawing loop. Nothing carries over between captures, so a full bar stands for
 * a different count in each.
 */
#include "formats/terminal_histogram.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "formats/texts.h"
#include "model/printable.h"

std::string terminalHistogram(const std::vector<CaptureReport>& captures, std::size_t width) {
  std::string text;
  for (const CaptureReport& capture : captures) {
    text += "drain histogram of " + printable(capture.name) + " (ms, log scale)\n";
    // Ten bins per decade, on edges 10^(k/10), from the smallest to the
    // largest value; zero drains get a bin of their own.
    std::map<int, std::uint64_t> bins;
    std::uint64_t zeros = 0;
    for (const WeightedValue& bucket : capture.histogram) {
      // Zero must be split off first, as its logarithm is minus infinity and has no bin. For the
      // others, 2.5 gives 3.98 and so bin 3 (1.995 to 2.512). Rounding down, not towards zero,
      // matters below 1: 0.5 gives -3.01 and belongs in bin -4 (0.3981 to 0.5012).
      if (bucket.value <= 0) zeros += bucket.count;
      else bins[static_cast<int>(std::floor(std::log10(bucket.value) * 10))] += bucket.count;
    }
    if (bins.empty() && zeros == 0) {
      text += "  (no lines)\n";
      continue;
    }
    const auto edge = [](int k) { return fourDigits(std::pow(10.0, k / 10.0)); };
    struct Row {
      std::string label;
      std::string number;  ///< the count, or "(empty)" for a folded gap
      std::uint64_t count;
    };
    std::vector<Row> rows;
    if (zeros > 0) rows.push_back({"0", std::to_string(zeros), zeros});
    // From the first occupied bin to the last; a gap of more than two empty
    // bins is one row that spans it.
    for (auto bin = bins.begin(); bin != bins.end(); ++bin) {
      rows.push_back({edge(bin->first) + " - " + edge(bin->first + 1), std::to_string(bin->second), bin->second});
      const auto next = std::next(bin);
      // The last bin has no gap after it, and the end iterator must not be read below.
      if (next == bins.end()) break;
      // Counts the empty bins between two occupied ones. Bins 3 and 7 have three, folded into one
      // row from edge 4 to edge 7; bins 3 and 6 have two, each written as a row of 0.
      if (next->first - bin->first - 1 > 2) {
        rows.push_back({edge(bin->first + 1) + " - " + edge(next->first), "(empty)", 0});
        continue;
      }
      for (int k = bin->first + 1; k < next->first; ++k) rows.push_back({edge(k) + " - " + edge(k + 1), "0", 0});
    }
    std::size_t labelWidth = 0;
    std::size_t countWidth = 0;
    std::uint64_t largest = 0;
    for (const Row& row : rows) {
      labelWidth = std::max(labelWidth, row.label.size());
      countWidth = std::max(countWidth, row.number.size());
      largest = std::max(largest, row.count);
    }
    const std::size_t used = 2 + labelWidth + 2 + countWidth + 1;
    // With width 80, labels of 13 and counts of 4, 22 columns are used and 58 are left for bars.
    // The comparison comes before the subtraction, which could wrap; in a narrow width bars keep
    // 10 columns and lines may run past it.
    const std::size_t barRoom = width > used + 10 ? width - used : 10;
    for (const Row& row : rows) {
      const std::string& label = row.label;
      const std::string& number = row.number;
      const std::uint64_t count = row.count;
      // Rounded up so that a small count still shows: 1 of 1000 in 58 columns is 0.058, drawn as
      // one mark.
      const auto bar = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * static_cast<double>(barRoom) /
                                                          static_cast<double>(largest)));
      std::string line = "  ";
      line.append(labelWidth - label.size(), ' ').append(label).append(2 + countWidth - number.size(), ' ');
      // The blank after the number would trail when there is no bar; the loop below removes it and
      // stops at the number at the latest.
      line.append(number).append(" ").append(bar, '#');
      while (line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
  }
  return text;
}

