#include "formats/plot.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#define popen _popen
#define pclose _pclose
#else
#include <unistd.h>
#endif

#include "formats/table.h"
#include "model/capture.h"

namespace {

namespace fs = std::filesystem;

/// gnuplot's single-quoted string of `text`, inert whatever it holds. Inside
/// single quotes gnuplot expands nothing (no backslash escapes, backquotes
/// or macros) and a quote is written twice; only a line end would still end
/// the string and the command, so control bytes are shown as \xNN.
std::string gnuplotString(std::string_view text) {
  std::string out = "'";
  for (const char c : printable(text)) {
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

/// The key of a pool's run boundaries.
std::string boundaryTitle(const CaptureReport& capture) {
  const std::size_t runs = capture.runStarts.size();
  return capture.name + ": " + (runs == 2 ? "run 2 starts" : "runs 2 to " + std::to_string(runs) + " start") +
         " at the dashed line" + (runs == 2 ? "" : "s");
}

/// A dashed line across the drain over the run where each run of a pool
/// after its first starts, in the colour of its capture.
std::string runBoundaries(const std::vector<CaptureReport>& captures) {
  std::string arrows;
  for (std::size_t i = 0; i < captures.size(); ++i)
    for (std::size_t run = 1; run < captures[i].runStarts.size(); ++run) {
      // Between the run's first line and the last line of the run before.
      const std::string x = number(static_cast<double>(captures[i].runStarts[run]) - 0.5);
      arrows.append("set arrow from first ").append(x).append(", graph 0 to first ").append(x);
      arrows.append(", graph 1 nohead dt 2 lw 1 lc ").append(std::to_string(i + 1)).append("\n");
    }
  return arrows;
}

/// The gnuplot script that draws `captures` with `terminal` into `output`.
std::string plotScript(const std::vector<CaptureReport>& captures, const std::string& terminal,
                       const fs::path& output) {
  // Names are shown as they are: enhanced text would take `_` and `^` in a
  // capture's name for subscripts and superscripts.
  std::string script = "set terminal " + terminal + " noenhanced\nset output " + gnuplotString(output.string()) + "\n";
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
  script += runBoundaries(captures);
  std::string plots;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string colour = std::to_string(i + 1);
    // The envelope filled, its upper edge drawn, so that a lone hitch shows.
    plots.append(plots.empty() ? "plot " : ", ").append("$series").append(n);
    plots.append(" using 1:2:3 with filledcurves fs transparent solid 0.35 lc ").append(colour);
    plots.append(" title ").append(gnuplotString(captures[i].name));
    plots.append(", $series").append(n).append(" using 1:3 with lines lw 1 lc ").append(colour).append(" notitle");
    if (captures[i].stalls && !captures[i].stalls->kept.empty())
      plots.append(", $stalls").append(n).append(" using 1:2 with points pt 9 ps 1.4 lc ").append(colour)
          .append(" title ").append(gnuplotString(stallTitle(captures[i])));
    if (captures[i].runStarts.size() > 1)
      plots.append(", NaN with lines dt 2 lc ").append(colour)
          .append(" title ").append(gnuplotString(boundaryTitle(captures[i])));
  }
  script += plots + "\n";
  script +=
      "unset arrow\nset logscale xy\nset yrange [0.5:*]\nset format x '%g'\nset format y '%.0s%c'\nset title 'Drain histogram (20 bins per decade)'\n"
      "set xlabel 'drain (ms)'\nset ylabel 'lines'\n";
  plots.clear();
  // Boxes from below 1 up to the count, so that a bin of one line shows.
  for (std::size_t i = 0; i < captures.size(); ++i)
    plots += std::string(plots.empty() ? "plot " : ", ") + "$histogram" + std::to_string(i) +
             " using (sqrt($1*$2)):3:1:2:(0.5):3 with boxxyerror fs transparent solid 0.4 lc " + std::to_string(i + 1) +
             " title " + gnuplotString(captures[i].name);
  return script + plots + "\nunset multiplot\nset output\n";
}

/// Creates `path` empty, failing (errno set) if anything stands there already.
bool createdAlone(const fs::path& path) {
  // Nothing is written through the descriptor: closing it cannot lose data.
#ifdef _WIN32
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd >= 0) (void)_close(fd);
#else
  // The mode a file of gnuplot's own would have: 0666 less the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) (void)::close(fd);
#endif
  return fd >= 0;
}

/// The file that gnuplot draws into, beside the plot's own so that it can be
/// renamed over it: created empty under a new name of its own, removed on
/// destruction unless renamed into place.
class DrawingFile {
 public:
  /// Creates it beside `target`; nullopt with `error` set (the system's
  /// words) when it cannot.
  static std::optional<DrawingFile> beside(const fs::path& target, std::string& error) {
    fs::path folder = target.parent_path();
    // Relative, it starts with "./": gnuplot takes an output name that
    // starts with '|' for a command to write into, and one with '~' for home.
    if (folder.is_relative()) folder = fs::path(".") / folder;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[48];
      (void)std::snprintf(name, sizeof name, ".pollmeter-plot-%08x%08x", static_cast<unsigned>(random()),
                          static_cast<unsigned>(random()));
      const fs::path candidate = folder / (name + target.extension().string());
      errno = 0;
      if (createdAlone(candidate)) return DrawingFile(candidate);
      if (errno != EEXIST) break;
    }
    error = std::strerror(errno);
    return std::nullopt;
  }
  DrawingFile(DrawingFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DrawingFile(const DrawingFile&) = delete;
  DrawingFile& operator=(const DrawingFile&) = delete;
  DrawingFile& operator=(DrawingFile&&) = delete;
  ~DrawingFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }

  const fs::path& path() const { return path_; }

  /// Renames it to `target`, replacing what stood there; false, with `error` set, if not.
  bool moveTo(const fs::path& target, std::error_code& error) {
    fs::rename(path_, target, error);
    if (error) return false;
    path_.clear();
    return true;
  }

 private:
  explicit DrawingFile(fs::path path) : path_(std::move(path)) {}

  fs::path path_;
};

/// Whether `tail`, the last bytes of a file, ends a whole picture: a PNG
/// with its IEND chunk (its length 0, its type and its CRC), an SVG with
/// its closing tag and nothing after it but white space.
bool endsWhole(std::string_view tail, bool png) {
  if (png) {
    constexpr std::string_view kEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return tail.ends_with(kEnd);
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ' || tail.back() == '\t'))
    tail.remove_suffix(1);
  return tail.ends_with("</svg>");
}

/// Up to `size` bytes from the end of `file`; empty when they cannot be read.
std::string tailOf(std::FILE* file, long size) {
  if (std::fseek(file, 0, SEEK_END) != 0) return {};
  const long length = std::ftell(file);
  if (length <= 0) return {};
  const long from = length > size ? length - size : 0;
  std::string tail(static_cast<std::size_t>(length - from), '\0');
  if (std::fseek(file, from, SEEK_SET) != 0 || std::fread(tail.data(), 1, tail.size(), file) != tail.size()) return {};
  return tail;
}

/// Forces `file`'s data onto the disk: a write that the system took but
/// could not keep fails here, as no one else reports it.
bool onDisk(std::FILE* file) {
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return ::fsync(fileno(file)) == 0;
#endif
}

/// Checks what gnuplot left in `drawn`: a whole picture (`png`, else SVG),
/// on the disk; false with `error` set, naming `path`, when it is not.
bool checkedPicture(const fs::path& drawn, bool png, const std::string& path, std::string& error) {
  // Read and write: Windows forces to the disk only what a handle may write.
#ifdef _WIN32
  std::FILE* file = _wfopen(drawn.c_str(), L"r+b");
#else
  std::FILE* file = std::fopen(drawn.c_str(), "r+b");
#endif
  if (file == nullptr) {
    error = "--plot: cannot read back " + path + " as drawn: " + std::strerror(errno);
    return false;
  }
  // gnuplot ignores its failed writes and exits 0 all the same: a full disk
  // leaves the picture cut short, an SVG even empty.
  const bool whole = endsWhole(tailOf(file, 64), png);
  errno = 0;
  const bool kept = whole && onDisk(file);
  const int keptError = errno;
  (void)std::fclose(file);
  if (!whole) error = "--plot: gnuplot could not write all of " + path + " (is the disk full?)";
  else if (!kept) error = "--plot: cannot write " + path + ": " + std::strerror(keptError);
  return whole && kept;
}

/// Runs gnuplot on `script`; false with `error` set, naming `path`, when it
/// does not draw.
bool runGnuplot(const std::string& script, const std::string& path, std::string& error) {
  // gnuplot from PATH, as a user would start it; the command is fixed.
  std::FILE* gnuplot = popen("gnuplot", "w");  // NOLINT(cert-env33-c)
  if (gnuplot == nullptr) {
    error = "--plot: cannot start gnuplot";
    return false;
  }
  const bool written = std::fwrite(script.data(), 1, script.size(), gnuplot) == script.size();
  const int status = pclose(gnuplot);
  if (status == 0 && written) return true;
  // 127: the shell's status for a command it cannot find.
  if (status == 127 << 8) error = "--plot needs gnuplot, which is not on PATH (Debian: apt-get install gnuplot-nox)";
  else error = "--plot: gnuplot could not draw " + path;
  return false;
}

}  // namespace

bool plotPathFits(const std::string& path, std::string& error) {
  if (printable(path) == path) return true;
  error = "the file name holds a control character: " + printable(path);
  return false;
}

bool plotCaptures(const std::vector<CaptureReport>& captures, const std::string& path, std::string& error) {
  if (!plotPathFits(path, error)) {
    error = "--plot: " + error;
    return false;
  }
  std::string terminal;
  const bool png = path.ends_with(".png");
  if (png) {
    terminal = "pngcairo size 1200,900 font ',11'";
  } else if (path.ends_with(".svg")) {
    terminal = "svg size 1200,900 dynamic font ',11'";
  } else {
    error = "--plot " + path + ": the file name must end in .png or .svg";
    return false;
  }

  // Drawn beside the plot and renamed over it once whole: a failed drawing
  // leaves no part of a picture under the plot's name, and what stood there
  // before stays as it was.
  const fs::path target(path);
  std::optional<DrawingFile> drawing = DrawingFile::beside(target, error);
  if (!drawing) {
    error = "--plot: cannot create a file beside " + path + ": " + error;
    return false;
  }
  if (!runGnuplot(plotScript(captures, terminal, drawing->path()), path, error) ||
      !checkedPicture(drawing->path(), png, path, error))
    return false;
  std::error_code failed;
  if (!drawing->moveTo(target, failed)) {
    error = "--plot: cannot put the plot in place as " + path + ": " + failed.message();
    return false;
  }
  return true;
}
