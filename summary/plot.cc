#include "summary/plot.h"

#include <cmath>
#include <cstdio>
#include <map>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace {

/// gnuplot's single-quoted string: a quote is written twice.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string number(double value) {
  char text[40];
  (void)std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

/// The key of a capture's stall marks: what recurs, when something does.
std::string stallTitle(const CaptureReport& capture) {
  std::string title = capture.name + ": stalls";
  for (const StallPattern& pattern : capture.stalls->patterns) {
    char text[80];
    (void)std::snprintf(text, sizeof text, ", about %.3g ms every %#.3g s", pattern.typicalMs,
                        pattern.periodLines * kLineMs / 1000);
    title += text;
  }
  return title;
}

}  // namespace

std::string plotCaptures(const std::vector<CaptureReport>& captures, const std::string& path) {
  std::string terminal;
  if (path.ends_with(".png")) terminal = "pngcairo size 1200,900 font ',11'";
  else if (path.ends_with(".svg")) terminal = "svg size 1200,900 dynamic font ',11'";
  else return "--plot " + path + ": the file name must end in .png or .svg";

  // Names are shown as they are: enhanced text would take `_` and `^` in a
  // capture's name for subscripts and superscripts.
  std::string script = "set terminal " + terminal + " noenhanced\nset output " + quoted(path) + "\n";
  // Data first, as inline data blocks, so that nothing is left in a file.
  for (std::size_t i = 0; i < captures.size(); ++i) {
    script += "$series" + std::to_string(i) + " << EOD\n";
    for (const SeriesPoint& point : captures[i].series)
      if (point.max > 0)
        script += number(static_cast<double>(point.firstLine + point.lastLine) / 2) + " " +
                  number(std::max(point.min, 1e-6)) + " " + number(point.max) + "\n";
    // The stalls kept, marked on the series at their lines.
    script += "EOD\n$stalls" + std::to_string(i) + " << EOD\n";
    if (captures[i].stalls)
      for (const StallFigure& stall : captures[i].stalls->kept)
        script += std::to_string(stall.line) + " " + number(std::max(stall.drainMs, 1e-6)) + "\n";
    script += "EOD\n$histogram" + std::to_string(i) + " << EOD\n";
    // Twenty bins per decade: each bin's lower and upper edge, and its count.
    std::map<int, std::uint64_t> bins;
    for (const WeightedValue& bucket : captures[i].histogram)
      if (bucket.value > 0) bins[static_cast<int>(std::floor(std::log10(bucket.value) * 20))] += bucket.count;
    for (const auto& [bin, count] : bins)
      script += number(std::pow(10.0, bin / 20.0)) + " " + number(std::pow(10.0, (bin + 1) / 20.0)) + " " +
                std::to_string(count) + "\n";
    script += "EOD\n";
  }
  script +=
      "set multiplot layout 2,1\n"
      "set logscale y\nset grid\nset key outside right top\n"
      "set title 'Drain time over the run (min to max of each span of lines)'\n"
      "set xlabel 'line'\nset ylabel 'drain (ms)'\nset format x '%.0f'\n";
  std::string plots;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string colour = std::to_string(i + 1);
    // The envelope filled, its upper edge drawn, so that a lone hitch shows.
    plots.append(plots.empty() ? "plot " : ", ").append("$series").append(n);
    plots.append(" using 1:2:3 with filledcurves fs transparent solid 0.35 lc ").append(colour);
    plots.append(" title ").append(quoted(captures[i].name));
    plots.append(", $series").append(n).append(" using 1:3 with lines lw 1 lc ").append(colour).append(" notitle");
    if (captures[i].stalls && !captures[i].stalls->kept.empty())
      plots.append(", $stalls").append(n).append(" using 1:2 with points pt 9 ps 1.4 lc ").append(colour)
          .append(" title ").append(quoted(stallTitle(captures[i])));
  }
  script += plots + "\n";
  script +=
      "set logscale xy\nset yrange [0.5:*]\nset format x '%g'\nset format y '%.0s%c'\nset title 'Drain histogram (20 bins per decade)'\n"
      "set xlabel 'drain (ms)'\nset ylabel 'lines'\n";
  plots.clear();
  // Boxes from below 1 up to the count, so that a bin of one line shows.
  for (std::size_t i = 0; i < captures.size(); ++i)
    plots += std::string(plots.empty() ? "plot " : ", ") + "$histogram" + std::to_string(i) +
             " using (sqrt($1*$2)):3:1:2:(0.5):3 with boxxyerror fs transparent solid 0.4 lc " + std::to_string(i + 1) +
             " title " + quoted(captures[i].name);
  script += plots + "\nunset multiplot\nset output\n";

  // gnuplot from PATH, as a user would start it; the command is fixed.
  std::FILE* gnuplot = popen("gnuplot", "w");  // NOLINT(cert-env33-c)
  if (gnuplot == nullptr) return "--plot: cannot start gnuplot";
  const bool written = std::fwrite(script.data(), 1, script.size(), gnuplot) == script.size();
  const int status = pclose(gnuplot);
  if (status != 0 || !written) {
    // 127: the shell's status for a command it cannot find.
    if (status == 127 << 8) return "--plot needs gnuplot, which is not on PATH (Debian: apt-get install gnuplot-nox)";
    return "--plot: gnuplot could not draw " + path;
  }
  return {};
}
