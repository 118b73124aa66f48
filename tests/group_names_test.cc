// Environment: none.
#include "summary/group_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Paths = std::vector<std::string>;

// Each case gives the paths of one group and the stem expected from them. base-1, base-12 and
// base-2 share "base-", which is cut back to "base"; run-10 and run-11 share "run-1", but a stem
// may not end inside a number, so "run" is left. One path alone keeps its whole name, as in
// "only-3".
TEST(GroupNamesTest, TheCommonStemEndsWhereAWordOrANumberEnds) {
  const struct {
    Paths paths;
    const char* stem;
  } cases[] = {
      {{"a/base-1.txt", "a/base-12.txt", "a/base-2.txt"}, "base"},
      {{"sdl2-1.txt", "sdl2-2.txt"}, "sdl2"},
      {{"run-10.txt", "run-11.txt"}, "run"},
      {{"base1.txt", "base2.txt"}, "base"},
      {{"x/only-3.txt"}, "only-3"},
      {{"before-1.txt", "beta-1.txt"}, ""},
      {{"a/m1.json", "b/m1.json"}, "m1"},
  };
  // The first path labels a failure, so no case may have an empty list.
  for (const auto& c : cases) EXPECT_EQ(commonStem(c.paths), c.stem) << c.paths.front();
}

TEST(GroupNamesTest, NoTwoGroupsShareAName) {
  const struct {
    std::vector<Paths> groups;
    std::vector<std::string> names;
  } cases[] = {
      {{{"before/run-1.txt", "before/run-2.txt"}, {"after/run-1.txt"}}, {"before/ (2 runs)", "after/ (1 run)"}},
      {{{"a/base-1.txt", "a/base-2.txt"}, {"a/other-1.txt", "a/other-2.txt"}},
       {"a/base (2 runs)", "a/other (2 runs)"}},
      // The folder tells two apart and not the third: each by folder and stem.
      {{{"x/base-1.txt"}, {"y/base-1.txt"}, {"x/other-1.txt"}},
       {"x/base-1 (1 run)", "y/base-1 (1 run)", "x/other-1 (1 run)"}},
      {{{"base-1.txt", "base-2.txt"}, {"other-1.txt"}}, {"base (2 runs)", "other-1 (1 run)"}},
      // Numbered only where nothing else tells a group apart.
      {{{"a/base-1.txt", "a/base-2.txt"}, {"a/base-3.txt", "a/base-4.txt"}, {"a/other-1.txt", "a/other-2.txt"}},
       {"runs 1 (2 runs)", "runs 2 (2 runs)", "a/other (2 runs)"}},
      {{{"x/a.txt", "y/b.txt"}, {"z/c.txt"}}, {"runs 1 (2 runs)", "z/c (1 run)"}},
  };
  // The second argument is the plural noun: it also numbers groups that nothing else tells apart,
  // and a group of one shows it in the singular, "1 run".
  for (const auto& c : cases) EXPECT_EQ(groupNames(c.groups, "runs"), c.names) << c.groups.front().front();
  EXPECT_EQ(groupNames({{"sdl-a/lab1.json", "sdl-a/lab2.json"}, {"sdl-b/lab1.json"}}, "machines"),
            (std::vector<std::string>{"sdl-a/ (2 machines)", "sdl-b/ (1 machine)"}));
}

}  // namespace
