// report_check: reads what a probe program wrote to standard output from
// standard input and exits with 0 when it is one or more whole report lines,
// each matching the report grammar byte for byte with this platform's line
// end, and with 1 otherwise, naming the first piece that does not match.
// The Windows end-to-end test runs the Windows build of it under Wine, so
// the programs' CR LF lines are checked against the one grammar.
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#endif

#include "tests/report_grammar.h"

int main() {
#ifdef _WIN32
  // Text mode would turn the CR LF under test into LF.
  _setmode(0, _O_BINARY);
#endif
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
    output.append(buffer, got);

  const std::string_view lineEnd(kLineEnd);
  std::string_view rest(output);
  int lines = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find(lineEnd);
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + lineEnd.size());
    if (!matchesReportGrammar(line)) {
      // The message is best effort; the exit status is the verdict.
      (void)std::fprintf(stderr, "line %d does not match the report grammar: \"", lines + 1);
      for (const char c : line) {
        if (c == '\r') (void)std::fputs("\\r", stderr);
        else if (c == '\n') (void)std::fputs("\\n", stderr);
        else (void)std::fputc(c, stderr);
      }
      (void)std::fputs("\"\n", stderr);
      return 1;
    }
    ++lines;
    rest.remove_prefix(line.size());
  }
  if (lines == 0) {
    (void)std::fputs("no report line\n", stderr);
    return 1;
  }
  std::printf("%d report lines\n", lines);
  return 0;
}
