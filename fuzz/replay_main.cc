// The entry point of a fuzz target outside the fuzzing build: each input of
// the given files and folders (a folder's files in name order, not
// recursively) is run once through LLVMFuzzerTestOneInput, so that CTest
// replays the committed corpus in every build, the sanitizers' included. A
// finding aborts, as under libFuzzer; so does a corpus with no input, which
// would otherwise pass without testing anything.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

/// The files that `argument` names: itself, or a folder's regular files.
std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& argument) {
  std::error_code error;
  if (!std::filesystem::is_directory(argument, error)) return {argument};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argument, error))
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int index = 1; index < argc; ++index) {
    for (const std::filesystem::path& file : inputsOf(argv[index])) {
      std::ifstream input(file, std::ios::binary);
      if (!input) {
        (void)std::fprintf(stderr, "replay: cannot read %s\n", file.string().c_str());
        return 1;
      }
      std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
      const std::size_t size = data.size();
      // One spare byte keeps data() valid for an empty input.
      data.reserve(size + 1);
      (void)LLVMFuzzerTestOneInput(data.data(), size);
      ++replayed;
    }
  }
  if (replayed == 0) {
    (void)std::fprintf(stderr, "replay: no input given\n");
    return 1;
  }
  (void)std::printf("replay: %zu inputs, no finding\n", replayed);
  return 0;
}
