/*
 * Turns CPU lists and priorities from text into values and back. The parsers take a view apart
 * from its front through leadingNumber; on bad input they return nothing and quote the whole input
 * in the error, which they leave untouched on success. Nothing here holds state or asks the
 * system: the caller supplies the usable CPUs.
 */
#include "sweep/placement.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace {

/// The number at the start of `text`, consumed; none when there is no digit.
std::optional<int> leadingNumber(std::string_view& text) {
  int value = 0;
  // from_chars skips no blanks and takes no plus sign, so " 1" and "+1" give none. A number too
  // large for int gives none as well, and the text is then left unconsumed.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<std::vector<int>> parseCpuList(std::string_view text, const std::vector<int>& available,
                                             std::string& error) {
  const std::string shown = "\"" + std::string(text) + "\"";
  std::set<int> cpus;
  // Each pass takes one item: "0,2-3" yields 0, then 2 to 3. After "1," the next pass finds no
  // digit and fails, as does an empty text.
  for (std::string_view rest = text;;) {
    // from_chars takes a minus sign, which a CPU list never has.
    const bool startsWithDigit = !rest.empty() && rest.front() >= '0' && rest.front() <= '9';
    std::optional<int> first = startsWithDigit ? leadingNumber(rest) : std::nullopt;
    std::optional<int> last = first;
    if (first && rest.starts_with('-')) {
      rest.remove_prefix(1);
      last = !rest.empty() && rest.front() >= '0' && rest.front() <= '9' ? leadingNumber(rest) : std::nullopt;
    }
    if (!first || !last || *last < *first || (!rest.empty() && !rest.starts_with(','))) {
      error = shown + " is not a CPU list (such as 1 or 0,2-3)";
      return std::nullopt;
    }
    for (int cpu = *first; cpu <= *last; ++cpu) {
      // Stopping at the first CPU that is not available also keeps a range such as 0-2000000000
      // from filling the set. The search needs the available CPUs ascending.
      if (!std::binary_search(available.begin(), available.end(), cpu)) {
        error = shown + " names CPU " + std::to_string(cpu) + ", which is not one of this machine's (" +
                cpuListText(available) + ")";
        return std::nullopt;
      }
      cpus.insert(cpu);
    }
    if (rest.empty()) break;
    rest.remove_prefix(1);
  }
  return std::vector<int>(cpus.begin(), cpus.end());
}

std::string cpuListText(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t start = 0; start < cpus.size();) {
    // Stretches over consecutive numbers, which needs the CPUs ascending and each once.
    std::size_t end = start;
    while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) ++end;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[start]);
    if (end > start) text += "-" + std::to_string(cpus[end]);
    start = end + 1;
  }
  return text;
}

std::optional<Priority> parsePriority(std::string_view text, std::string& error) {
  const std::string shown = "\"" + std::string(text) + "\"";
  const struct {
    std::string_view prefix;
    Priority::Kind kind;
    int lowest;
    int highest;
  } forms[] = {{"nice:", Priority::Kind::kNice, -20, 19}, {"fifo:", Priority::Kind::kFifo, 1, 99}};
  for (const auto& form : forms) {
    if (!text.starts_with(form.prefix)) continue;
    std::string_view rest = text.substr(form.prefix.size());
    // Unlike in a CPU list, a minus sign is welcome here, as in nice:-5; the range check below
    // turns it down for fifo.
    const std::optional<int> level = leadingNumber(rest);
    if (!level || !rest.empty() || *level < form.lowest || *level > form.highest) {
      error = shown + ": the level of " + std::string(form.prefix) + " is a whole number from " +
              std::to_string(form.lowest) + " to " + std::to_string(form.highest);
      return std::nullopt;
    }
    return Priority{form.kind, *level};
  }
  error = shown + " is neither nice:N nor fifo:N";
  return std::nullopt;
}

std::string priorityText(const Priority& priority) {
  return (priority.kind == Priority::Kind::kNice ? "nice:" : "fifo:") + std::to_string(priority.level);
}
