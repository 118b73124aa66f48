#include "summary/command_line.h"

#include <cstdio>
#include <exception>

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, int usageStatus) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // CLI11's own codes are not this program's statuses.
    (void)app.exit(error);
    return usageStatus;
  }
  return std::nullopt;
}

int runReportingFailure(const char* program, int failedStatus, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    // Memory exhausted, in practice: nothing of the output is trustworthy.
    (void)std::fprintf(stderr, "%s: %s\n", program, failure.what());
  } catch (...) {
    (void)std::fprintf(stderr, "%s: unexpected failure\n", program);
  }
  return failedStatus;
}
