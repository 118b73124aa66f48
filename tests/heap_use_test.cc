// Environment: none. SDL's memory functions are those the scripted fake was
// given; the operator new and delete under test are the counting ones this
// test program is linked with. Summaries are checked in death tests that
// start the test program afresh ("threadsafe" style), since a process writes
// its summary only once.
#include "probe/heap_use.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <regex>
#include <string>

#include "probe/guards.h"
#include "report/program_texts.h"
#include "tests/fake_system.h"
#include "tests/heap_summary_grammar.h"

namespace {

// Checks the text of the heap summary, the counts kept for SDL's memory functions and for operator
// new and delete, and what a process writes about them as it ends. The counting tests go through
// changeOver, which reads the counters before and after one action, so they judge differences and
// not totals that earlier work has already raised. The death tests match a child process's
// standard error instead, using the pattern shared in heap_summary_grammar.h. summaryOf formats
// into a buffer on the stack and takes the end of the text from what formatHeapSummary returns, so
// it does not look for a terminating zero.
std::string summaryOf(const HeapUse& use) {
  char text[kHeapSummaryRoom];
  return {text, formatHeapSummary(text, use)};
}

// HeapUse holds four figures and the unfreed line is their difference: 1234 - 1200 = 34 blocks and
// 567890 - 560000 = 7890 bytes. After one space, block figures are padded to 7 places and byte
// figures to 10, so the 8 digits of 12345678 push the rest of their line to the right.
TEST(HeapSummaryTest, RightAlignsEveryFigure) {
  const struct {
    HeapUse use;
    const char* text;
  } cases[] = {
      {{1234, 567890, 1200, 560000},
       "Heap use at exit:\n"
       "  allocated    1234 blocks     567890 bytes\n"
       "  freed        1200 blocks     560000 bytes\n"
       "  unfreed        34 blocks       7890 bytes\n"},
      {{0, 0, 0, 0},
       "Heap use at exit:\n"
       "  allocated       0 blocks          0 bytes\n"
       "  freed           0 blocks          0 bytes\n"
       "  unfreed         0 blocks          0 bytes\n"},
      // Figures that fill their fields keep a space in front; longer ones
      // grow the field and are never cut.
      {{12345678, 12345678901, 2345678, 2345678901},
       "Heap use at exit:\n"
       "  allocated 12345678 blocks 12345678901 bytes\n"
       "  freed     2345678 blocks 2345678901 bytes\n"
       "  unfreed   10000000 blocks 10000000000 bytes\n"},
      {{~std::uint64_t{0}, ~std::uint64_t{0}, 0, 0},
       "Heap use at exit:\n"
       "  allocated 18446744073709551615 blocks 18446744073709551615 bytes\n"
       "  freed           0 blocks          0 bytes\n"
       "  unfreed   18446744073709551615 blocks 18446744073709551615 bytes\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summaryOf(c.use), c.text);
    // pollmeter-summary leaves each of its lines out of a capture made with 2>&1.
    const std::string text = summaryOf(c.use);
    // Each pass takes one line without its line feed, and at = end + 1 steps over that line feed.
    // This needs the last line to end in one too.
    for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      EXPECT_EQ(programTextOf(text.substr(at, end - at)), ProgramText::kHeapSummary) << text.substr(at, end - at);
    }
  }
}

/// Counter changes between two readings.
struct Change {
  // The fields stand in the order the tests write them: Change{1, 100, 0, 0} is one block of 100
  // bytes allocated and nothing freed.
  std::uint64_t allocatedBlocks;
  std::uint64_t allocatedBytes;
  std::uint64_t freedBlocks;
  std::uint64_t freedBytes;
  bool operator==(const Change&) const = default;
};

// GoogleTest finds this by its name and by the namespace of Change, and prints a failed comparison
// with it. Elsewhere or renamed, it would be passed over and a failure would show raw bytes.
void PrintTo(const Change& change, std::ostream* out) {
  *out << "allocated " << change.allocatedBlocks << " blocks " << change.allocatedBytes
       << " bytes, freed " << change.freedBlocks << " blocks " << change.freedBytes << " bytes";
}

// The caller's lambda has become a std::function before the first reading and is destroyed after
// the second, so memory that wrapper may need stays out of the result. Whatever the action itself
// allocates is counted, so it should do no more than what is measured.
Change changeOver(const std::function<void()>& action) {
  const HeapUse before = readHeapUse();
  action();
  const HeapUse after = readHeapUse();
  return {after.allocatedBlocks - before.allocatedBlocks, after.allocatedBytes - before.allocatedBytes,
          after.freedBlocks - before.freedBlocks, after.freedBytes - before.freedBytes};
}

// A null pointer passes for any alignment, since 0 % alignment is 0; the tests therefore assert
// that the block is not null first.
bool alignedTo(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

TEST(SdlHeapUseTest, CountsEveryBlockSdlGetsWithItsSize) {
  fake::reset();
  countSdlHeapUse();
  // Copied after countSdlHeapUse has handed its functions over; a copy taken earlier would not
  // hold them.
  const fake::MemoryFunctions sdl = fake::sdlMemory;
  ASSERT_NE(sdl.malloc, nullptr);

  void* block = nullptr;
  EXPECT_EQ(changeOver([&] { block = sdl.malloc(100); }), (Change{1, 100, 0, 0}));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(alignedTo(block, alignof(std::max_align_t)));
  // Writes to the whole block and leaves a pattern that the check after realloc looks for.
  std::memset(block, 'a', 100);

  void* zeroed = nullptr;
  // calloc counts the product of its arguments, 10 * 7 = 70 bytes, as one block.
  EXPECT_EQ(changeOver([&] { zeroed = sdl.calloc(10, 7); }), (Change{1, 70, 0, 0}));
  ASSERT_NE(zeroed, nullptr);
  // The length is given because the first zero byte would otherwise end the string.
  EXPECT_EQ(std::string(static_cast<char*>(zeroed), 70), std::string(70, '\0'));

  // A resized block is the old one freed and a new one allocated.
  EXPECT_EQ(changeOver([&] { block = sdl.realloc(block, 300); }), (Change{1, 300, 1, 100}));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(alignedTo(block, alignof(std::max_align_t)));
  // Only the first 100 bytes are compared: realloc keeps the old contents and leaves the 200 added
  // bytes undefined.
  EXPECT_EQ(std::string(static_cast<char*>(block), 100), std::string(100, 'a'));

  // free is given no size, so the 300 bytes must be known from the allocation.
  EXPECT_EQ(changeOver([&] { sdl.free(block); }), (Change{0, 0, 1, 300}));
  EXPECT_EQ(changeOver([&] { sdl.free(zeroed); }), (Change{0, 0, 1, 70}));
  EXPECT_EQ(changeOver([&] { sdl.free(nullptr); }), (Change{0, 0, 0, 0}));
  // realloc of a null pointer acts as malloc: one block allocated and no old one freed.
  EXPECT_EQ(changeOver([&] { sdl.free(sdl.realloc(nullptr, 5)); }), (Change{1, 5, 1, 5}));

  // Sizes that cannot be had are refused before any allocator sees them.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(changeOver([&] { EXPECT_EQ(sdl.malloc(kHuge), nullptr); }), (Change{0, 0, 0, 0}));
  // Each factor fits in a size_t but their product does not, so the multiplication has to be
  // checked before its result is used.
  EXPECT_EQ(changeOver([&] { EXPECT_EQ(sdl.calloc(kHuge / 2, 3), nullptr); }), (Change{0, 0, 0, 0}));
}

TEST(CountedNewTest, CountsEveryFormOfNewAndDelete) {
  const struct {
    const char* what;
    // Calls the operator function itself. A compiler may drop a new-expression along with its
    // delete, and then there would be nothing to count.
    std::function<void*()> allocate;
    // Must be the form of delete that matches the row's allocation; a mismatched pair is undefined
    // behaviour.
    std::function<void(void*)> release;
    // The size asked for, different in each row. Padding is not counted: 46 bytes aligned to 64
    // count as 46.
    std::size_t bytes;
    std::size_t alignment;
  } cases[] = {
      {"new, delete", [] { return ::operator new(40); }, [](void* p) { ::operator delete(p); }, 40,
       __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"new of nothing", [] { return ::operator new(0); }, [](void* p) { ::operator delete(p); }, 0,
       __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"new[], delete[]", [] { return ::operator new[](42); }, [](void* p) { ::operator delete[](p); },
       42, __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"nothrow new, nothrow delete", [] { return ::operator new(44, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }, 44, __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"nothrow new[], nothrow delete[]", [] { return ::operator new[](45, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }, 45, __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"aligned new, aligned delete", [] { return ::operator new(46, std::align_val_t{64}); },
       [](void* p) { ::operator delete(p, std::align_val_t{64}); }, 46, 64},
      {"aligned new[], aligned delete[]", [] { return ::operator new[](48, std::align_val_t{32}); },
       [](void* p) { ::operator delete[](p, std::align_val_t{32}); }, 48, 32},
      {"aligned nothrow new, aligned nothrow delete",
       [] { return ::operator new(50, std::align_val_t{256}, std::nothrow); },
       [](void* p) { ::operator delete(p, std::align_val_t{256}, std::nothrow); }, 50, 256},
      {"aligned nothrow new[], aligned nothrow delete[]",
       [] { return ::operator new[](51, std::align_val_t{64}, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t{64}, std::nothrow); }, 51, 64},
#ifdef __cpp_sized_deallocation  // off by default in clang
      {"new, sized delete", [] { return ::operator new(41); }, [](void* p) { ::operator delete(p, 41); },
       41, __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"new[], sized delete[]", [] { return ::operator new[](43); },
       [](void* p) { ::operator delete[](p, 43); }, 43, __STDCPP_DEFAULT_NEW_ALIGNMENT__},
      {"aligned new, sized aligned delete", [] { return ::operator new(47, std::align_val_t{4096}); },
       [](void* p) { ::operator delete(p, 47, std::align_val_t{4096}); }, 47, 4096},
      {"aligned new[], sized aligned delete[]", [] { return ::operator new[](49, std::align_val_t{128}); },
       [](void* p) { ::operator delete[](p, 49, std::align_val_t{128}); }, 49, 128},
#endif
      // An alignment below the fundamental one is still honoured.
      {"aligned new below the default", [] { return ::operator new(52, std::align_val_t{2}); },
       [](void* p) { ::operator delete(p, std::align_val_t{2}); }, 52, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    void* block = nullptr;
    // A request for 0 bytes still counts as a block, Change{1, 0, 0, 0}, and still returns a
    // pointer that is not null.
    EXPECT_EQ(changeOver([&] { block = c.allocate(); }), (Change{1, c.bytes, 0, 0}));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(alignedTo(block, c.alignment)) << block;
    std::memset(block, 0x5A, c.bytes);  // the whole block is the caller's
    // The same size is expected back whether or not the form of delete is told it.
    EXPECT_EQ(changeOver([&] { c.release(block); }), (Change{0, 0, 1, c.bytes}));
  }
}

TEST(CountedNewTest, RefusesWhatCannotBeHad) {
  // Being constexpr, it can be used in the lambda below without a capture.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(changeOver([] {
              EXPECT_EQ(::operator new(kHuge, std::nothrow), nullptr);
              EXPECT_EQ(::operator new[](kHuge, std::align_val_t{64}, std::nothrow), nullptr);
              // operator new throws before operator delete is called; the outer call merely uses
              // the result.
              EXPECT_THROW(::operator delete(::operator new(kHuge)), std::bad_alloc);
            }),
            (Change{0, 0, 0, 0}));
  EXPECT_EQ(changeOver([] { ::operator delete(nullptr); }), (Change{0, 0, 0, 0}));
}

/// The summary block at the end of `text`, if its three figures add up:
/// allocated = freed + unfreed, for blocks and for bytes.
bool endsWithConsistentSummary(const std::string& text) {
  // Built once, on the first call. The added $ ties the pattern to the end of the text.
  static const std::regex summary(std::string(kHeapSummaryPattern) + "$");
  std::smatch figures;
  if (!std::regex_search(text, figures, summary)) return false;
  const auto figure = [&](int i) { return std::stoull(figures[i]); };
  // With 1234 blocks allocated and 1200 freed, 34 must be unfreed. A summary of zeros would add up
  // as well, so at least one allocated block is required.
  return figure(1) == figure(3) + figure(5) && figure(2) == figure(4) + figure(6) && figure(1) > 0;
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
class HeapSummaryDeathTest : public testing::Test {
 protected:
  // Set for each test, since GoogleTest restores its flags after every one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HeapSummaryDeathTest, IsWrittenOnceAndAddsUp) {
  // The search for a second block starts at 1, just past the start of the first.
  const auto exactlyOne = [](const std::string& text) {
    return text.starts_with("Heap use at exit:\n") && text.find("Heap use", 1) == std::string::npos &&
           endsWithConsistentSummary(text);
  };
  EXPECT_EXIT(
      {
        writeHeapSummary();
        writeHeapSummary();
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Truly(exactlyOne));
}

TEST_F(HeapSummaryDeathTest, FollowsTheRunTimeErrorReport) {
  const auto reportThenSummary = [](const std::string& text) {
    // An empty line ends the report, so the summary starts two characters after reportEnd, and the
    // search for a second one starts one character later still.
    const std::size_t reportEnd = text.find("\n\n");
    return text.starts_with("Runtime error 215 at $") && reportEnd != std::string::npos &&
           text.substr(reportEnd + 2).starts_with("Heap use at exit:\n") &&
           text.find("Heap use", reportEnd + 3) == std::string::npos && endsWithConsistentSummary(text);
  };
  EXPECT_EXIT(raiseRunTimeError(kArithmeticOverflow), testing::ExitedWithCode(kArithmeticOverflow),
              testing::Truly(reportThenSummary));
}

}  // namespace
