// The SDL that --sdl chooses and that the check reads: its argument, the
// names of its variants, the cache of tools/build-sdl laid out in a fixture
// folder, the check's output, the target made of it, and the real check run
// on the system's SDL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "sweep/sdl_choice.h"
#include "wrapped_launcher.h"

namespace {

namespace fs = std::filesystem;

TEST(SdlArgumentTest, ANameBeforeTheFirstEqualsSignNamesTheVariantAndAVersionIsTold) {
  const struct {
    const char* text;
    const char* name;
    const char* value;
    bool version;
  } cases[] = {
      {"/opt/sdl/libSDL2-2.0.so.0", "", "/opt/sdl/libSDL2-2.0.so.0", false},
      {"mine=/opt/sdl/libSDL2-2.0.so.0", "mine", "/opt/sdl/libSDL2-2.0.so.0", false},
      // A path's '=' after a slash names nothing.
      {"/opt/a=b/libSDL2.so", "", "/opt/a=b/libSDL2.so", false},
      {"2.32", "", "2.32", true},
      {"new=3.4-native", "new", "3.4-native", true},
      {"2.32.10", "", "2.32.10", true},
      {"3", "", "3", false},
      {"2.32.10.1", "", "2.32.10.1", false},
      {"3.4-nativ", "", "3.4-nativ", false},
      {"2.x", "", "2.x", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const SdlArgument argument = splitSdlArgument(test.text);
    EXPECT_EQ(argument.name, test.name);
    EXPECT_EQ(argument.value, test.value);
    // The version test is put to the value after the split, so "new=3.4-native" is judged as
    // "3.4-native".
    EXPECT_EQ(isSdlVersion(argument.value), test.version);
  }
}

// A file name that occurs once is enough by itself; those that clash get a folder put before them.
// A folder called lib tells nothing apart, so the one above it is used:
// ".../sdl2-linux/lib/libSDL2-2.0.so.0" becomes "sdl-sdl2-linux-libSDL2-2.0.so.0". A clashing file
// directly under / gets "root" for its folder. In the third case libSDL3.so.0 clashes with nothing
// and stays short.
TEST(SdlVariantNamesTest, LibrariesOfOneFileNameAreToldApartByTheirFolders) {
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  } cases[] = {
      {{"/a/libSDL2-2.0.so.0", "/b/libSDL2-2.0.so.1"}, {"sdl-libSDL2-2.0.so.0", "sdl-libSDL2-2.0.so.1"}},
      // The cache's SDL 2 and sdl2-compat: both lib/libSDL2-2.0.so.0.
      {{"/c/pollmeter/sdl2-linux/lib/libSDL2-2.0.so.0", "/c/pollmeter/sdl2-compat-linux/lib/libSDL2-2.0.so.0"},
       {"sdl-sdl2-linux-libSDL2-2.0.so.0", "sdl-sdl2-compat-linux-libSDL2-2.0.so.0"}},
      {{"/x/libSDL2.so", "/y/z/libSDL2.so", "/w/libSDL3.so.0"},
       {"sdl-x-libSDL2.so", "sdl-z-libSDL2.so", "sdl-libSDL3.so.0"}},
      {{"/libSDL2.so", "/x/libSDL2.so"}, {"sdl-root-libSDL2.so", "sdl-x-libSDL2.so"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.paths.front());
    EXPECT_EQ(sdlVariantNames(test.paths), test.names);
  }
}

// A result needs both a library line and a driver line; with either missing the same general
// message is given. A line that begins with "error" passes its text on as the message, and a
// library line without a path is quoted back as it was written.
TEST(SdlCheckTest, TheChecksOutputGivesTheLibrariesAndTheDriverOrWhatWentWrong) {
  std::string error;
  // Two libraries are listed in the order printed, which targetOf relies on. The double space
  // before "offscreen" must not yield an empty driver name.
  const std::optional<SdlCheck> compat = parseSdlCheck(
      "library 2.32.70 /c/compat/libSDL2-2.0.so.0.3200.70\nlibrary 3.4.14 /c/sdl3/libSDL3.so.0.4.14\ndriver x11\n"
      "drivers wayland x11  offscreen\n",
      error);
  ASSERT_TRUE(compat) << error;
  EXPECT_EQ(compat->driver, "x11");
  EXPECT_EQ(compat->drivers, (std::vector<std::string>{"wayland", "x11", "offscreen"}));
  EXPECT_EQ(compat->libraries, (std::vector<LoadedLibrary>{{"/c/compat/libSDL2-2.0.so.0.3200.70", "2.32.70"},
                                                           {"/c/sdl3/libSDL3.so.0.4.14", "3.4.14"}}));
  const struct {
    const char* output;
    const char* error;
  } bad[] = {
      {"error SDL's video did not start: x11 not available\n", "SDL's video did not start: x11 not available"},
      {"library 2.26.5 /usr/lib/libSDL2.so\n", "pollmeter-sdl-check did not say which SDL and video driver it found"},
      {"driver x11\n", "pollmeter-sdl-check did not say which SDL and video driver it found"},
      {"library 2.26.5\ndriver x11\n", "pollmeter-sdl-check wrote \"library 2.26.5\""},
      {"", "pollmeter-sdl-check did not say which SDL and video driver it found"},
  };
  for (const auto& test : bad) {
    SCOPED_TRACE(test.output);
    // The string is shared by all the cases, so it is emptied lest a message left by the case
    // before be taken for this one's.
    error.clear();
    EXPECT_FALSE(parseSdlCheck(test.output, error));
    EXPECT_EQ(error, test.error);
  }
}

// The last library of the check decides the version: with 2.26.5 followed by 2.32.10 the target is
// 2.32.10. An SDL 2 program whose last library is SDL 3 is on sdl2-compat, and its version is then
// SDL 3's 3.4.14, not the 2.32.70 that the compat library reports.
TEST(SdlTargetTest, TheTargetsApiAndVersionAreThoseOfTheSdlWhoseCodeRuns) {
  const SdlCheck sdl2{{{"/usr/lib/libSDL2-2.0.so.0.2600.5", "2.26.5"}}, "x11", {}};
  const SdlCheck swapped{{{"/usr/lib/libSDL2-2.0.so.0.2600.5", "2.26.5"}, {"/c/libSDL2-2.0.so.0.3200.10", "2.32.10"}},
                         "x11", {}};
  const SdlCheck compat{{{"/c/libSDL2-2.0.so.0.3200.70", "2.32.70"}, {"/c/libSDL3.so.0.4.14", "3.4.14"}}, "wayland", {}};
  const SdlCheck native{{{"/c/libSDL3.so.0.4.14", "3.4.14"}}, "x11", {}};
  const struct {
    const char* what;
    SdlApi program;
    const SdlCheck& check;
    std::vector<std::string> environment;
    SdlApi api;
    SdlVersion version;
    const char* driver;
  } cases[] = {
      {"system", SdlApi::kSdl2, sdl2, {}, SdlApi::kSdl2, {2, 26, 5}, ""},
      {"dynamic API", SdlApi::kSdl2, swapped, {"SDL_VIDEODRIVER=x11"}, SdlApi::kSdl2, {2, 32, 10}, "x11"},
      {"sdl2-compat", SdlApi::kSdl2, compat, {}, SdlApi::kSdl2Compat, {3, 4, 14}, ""},
      {"SDL 3", SdlApi::kSdl3, native, {"SDL_VIDEODRIVER=wayland"}, SdlApi::kSdl3, {3, 4, 14}, "wayland"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const SdlTarget target = targetOf(test.program, test.check, test.environment);
    EXPECT_EQ(target.api, test.api);
    EXPECT_EQ(target.version, test.version);
    // The driver comes from SDL_VIDEODRIVER in the environment and not from what the check found:
    // in the SDL 3 case the check says x11, yet the target gets the wayland that was asked for.
    EXPECT_EQ(target.videoDriver, test.driver);
#ifdef _WIN32
    EXPECT_EQ(target.os, TargetOs::kWindows);
#else
    EXPECT_EQ(target.os, TargetOs::kLinux);
#endif
  }
}

// Every asked library has to be among the loaded ones, but further loaded ones do no harm:
// /usr/b.so beside /c/a.so passes. The message names what was loaded, or "none", and the asked
// library that is absent.
TEST(SdlMismatchTest, ARunFailsWhenAnAskedLibraryIsNotLoaded) {
  const struct {
    std::vector<std::string> expected;
    std::vector<std::string> loaded;
    const char* error;  ///< empty: loaded as asked
  } cases[] = {
      {{"/c/a.so"}, {"/usr/b.so", "/c/a.so"}, ""},
      {{"/c/a.so", "/c/sdl3.so"}, {"/c/a.so"}, "loaded the SDL /c/a.so, not /c/sdl3.so that its variant asks for"},
      {{"/c/a.so"}, {}, "loaded the SDL none, not /c/a.so that its variant asks for"},
  };
  for (const auto& test : cases) {
    std::string error;
    EXPECT_EQ(sdlLoadedAsAsked(test.expected, test.loaded, error), *test.error == '\0') << test.error;
    EXPECT_EQ(error, test.error);
  }
}

// tools/build-sdl's cache is laid out for Linux only.
#ifndef _WIN32

/// A cache folder laid out as tools/build-sdl leaves it, and a program with
/// its SDL 3 build beside it; removed with all it holds.
class FixtureCache : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so each gets a folder of its own; the two
  // random numbers keep tests run at the same time in other processes out of it. The programs are
  // plain text files, which suffices because programSdlApi tells the API from the library name a
  // file holds.
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("sdl-choice-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_ / "pollmeter");
    write(root_ / "bin/pollmeter", "links libSDL2-2.0.so.0");
    write(root_ / "bin/sdl3/pollmeter", "links libSDL3.so.0");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary that closes at the end of its statement, so the text can be read
  // back as soon as this returns. An existing file is replaced, which the fileHolds test uses to
  // write the same path again.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  /// A complete build of `library` at `version`; its library file holds
  /// `contents`.
  fs::path build(const std::string& library, const std::string& version, const std::string& key,
                 const std::string& file, const std::string& contents = "SDL") {
    // For example sdl2-linux-2.32.10-bbb. The key keeps two builds of one version apart.
    fs::path prefix = cache() / (library + "-linux-" + version + "-" + key);
    write(prefix / "lib" / file, contents);
    // This file marks the build as complete; a folder without it is passed over by cachedSdl, as
    // the 2.34.0 one is in a test below.
    write(prefix / ".built", library + " " + version + " linux\n");
    return prefix;
  }
  fs::path cache() const { return root_ / "pollmeter"; }
  // No system SDL is set, so versions are looked up in the fixture's cache unless a test fills in
  // systemSdl2. The function answers by the file's existence alone, since the fixture's libraries
  // are text.
  SdlChoiceContext context() const {
    return {cache().string(), (root_ / "bin/pollmeter").string(), std::nullopt,
            [](const std::string& path) { return fs::exists(path); }};
  }

  fs::path root_;
};

// An empty XDG_CACHE_HOME counts as unset and HOME is used instead. With neither, the result is
// empty, which versionVariant reports as an error of its own.
TEST_F(FixtureCache, TheCacheFolderIsXdgCacheHomesOrElseHomes) {
  EXPECT_EQ(sdlCacheFolder({"HOME=/home/u", "XDG_CACHE_HOME=/x"}), "/x/pollmeter");
  EXPECT_EQ(sdlCacheFolder({"HOME=/home/u", "XDG_CACHE_HOME="}), "/home/u/.cache/pollmeter");
  EXPECT_EQ(sdlCacheFolder({}), "");
}

// Versions match by whole parts, so "2.32" takes 2.32.8 and 2.32.10 but "2.3" takes neither. Of
// several matches the one that the sdl2-linux link points to wins, provided it is of the version
// asked for: "2.32.8" still finds the older build.
TEST_F(FixtureCache, AVersionFindsItsBuildTheLinkedOneFirstAndOnlyAComplete) {
  const fs::path older = build("sdl2", "2.32.8", "aaa", "libSDL2-2.0.so.0");
  const fs::path newer = build("sdl2", "2.32.10", "bbb", "libSDL2-2.0.so.0");
  const fs::path linked = build("sdl2", "2.32.10", "ccc", "libSDL2-2.0.so.0");
  fs::create_directories(cache() / "sdl2-linux-2.34.0-ddd");  // no .built: still building
  // The link's target is a bare folder name, resolved within the cache folder. The lookup has to
  // give the build's own folder and not the path of the link.
  fs::create_directory_symlink(linked.filename(), cache() / "sdl2-linux");
  EXPECT_EQ(cachedSdl(cache().string(), "sdl2", "2.32"), linked.string());
  EXPECT_EQ(cachedSdl(cache().string(), "sdl2", "2.32.8"), older.string());
  EXPECT_EQ(cachedSdl(cache().string(), "sdl2", "2.3"), std::nullopt) << "2.3 is not 2.32";
  EXPECT_EQ(cachedSdl(cache().string(), "sdl2", "2.34"), std::nullopt);
  EXPECT_EQ(cachedSdl(cache().string(), "sdl2-compat", ""), std::nullopt);
  // With the link gone nothing ranks two builds of the same version, so either key is accepted.
  fs::remove(cache() / "sdl2-linux");
  const std::optional<std::string> either = cachedSdl(cache().string(), "sdl2", "2.32.10");
  EXPECT_TRUE(either == newer.string() || either == linked.string()) << either.value_or("none");
}

// The version picks the kind of build: 2.x is SDL 2, 3.x is sdl2-compat together with an SDL 3,
// and 3.x-native is SDL 3 alone. Only the native one changes the program, to the build in the sdl3
// folder beside it, because a program linked to SDL 2 cannot run on SDL 3 directly.
TEST_F(FixtureCache, EachVersionIsTheBuildOfItsKindOrAClearError) {
  const fs::path sdl2 = build("sdl2", "2.32.10", "k1", "libSDL2-2.0.so.0");
  const fs::path sdl3 = build("sdl3", "3.4.14", "k2", "libSDL3.so.0");
  const fs::path compat = build("sdl2-compat", "2.32.70", "k3", "libSDL2-2.0.so.0", "dlopen libSDL3.so.0");
  SdlChoiceContext withSystem = context();
  // The cache holds no 2.26, so this entry is what can answer "2.26". Its path is a file that
  // exists in the fixture, as the context's function requires.
  withSystem.systemSdl2 = LoadedLibrary{(root_ / "bin/pollmeter").string(), "2.26.5"};
  const std::string sdl3Library = (sdl3 / "lib/libSDL3.so.0").string();
  const struct {
    const char* version;
    // A reference member can hold the result of context() here because braces initialise the
    // aggregate, which extends the temporary's life to that of the table. Initialising it by a
    // constructor or with parentheses would leave it dangling.
    const SdlChoiceContext& context;
    std::vector<std::string> libraries;
    std::optional<std::string> program;
  } cases[] = {
      {"2.32", context(), {(sdl2 / "lib/libSDL2-2.0.so.0").string()}, std::nullopt},
      {"2.32.10", context(), {(sdl2 / "lib/libSDL2-2.0.so.0").string()}, std::nullopt},
      {"2.26", withSystem, {(root_ / "bin/pollmeter").string()}, std::nullopt},
      {"3.4", context(), {(compat / "lib/libSDL2-2.0.so.0").string(), sdl3Library}, std::nullopt},
      {"3.4-native", context(), {sdl3Library}, (root_ / "bin/sdl3/pollmeter").string()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.version);
    std::string error;
    const std::optional<Variant> variant = versionVariant(test.version, test.context, error);
    ASSERT_TRUE(variant) << error;
    EXPECT_EQ(variant->name, "sdl-" + std::string(test.version));
    EXPECT_EQ(variant->sdlLibraries, test.libraries);
    EXPECT_EQ(variant->program, test.program);
  }
  // sdl2-compat is sent to its SDL 3 in a folder of its own, which the
  // loader is also pointed at.
  std::string error;
  const std::optional<Variant> onCompat = versionVariant("3.4", context(), error);
  ASSERT_TRUE(onCompat) << error;
  const auto sdl3Setting = std::find_if(onCompat->changes.begin(), onCompat->changes.end(),
                                        [](const EnvironmentChange& change) { return change.name == "SDL3_DYNAMIC_API"; });
  ASSERT_NE(sdl3Setting, onCompat->changes.end());
  EXPECT_EQ(sdl3Setting->value, sdl3Library);
  const auto search = std::find_if(onCompat->changes.begin(), onCompat->changes.end(),
                                   [](const EnvironmentChange& change) { return change.name == "LD_LIBRARY_PATH"; });
  ASSERT_NE(search, onCompat->changes.end());
  // The folder is searched for within the value, so other folders may stand beside it in the path.
  EXPECT_NE(search->value->find((sdl3 / "lib").string()), std::string::npos) << *search->value;

  // The two rows for 3.2 look at different parts of one message. "2.32.1" is refused although
  // 2.32.10 begins with the same characters, and "2.32-native" because a native variant exists for
  // SDL 3 only.
  const struct {
    const char* version;
    const char* error;  ///< a part of the message
  } refused[] = {
      {"2.30", "no build of sdl2 2.30 in "},
      {"3.2", "no build of sdl3 3.2 in "},
      // The command named builds the version asked for, not the newest
      // archive's; the nearest build there is named beside it.
      {"2.32.1", "(the nearest it holds: 2.32.10): tools/build-sdl --version 2.32.1 sdl2 linux builds it"},
      {"3.2", "(the nearest it holds: 3.4.14): tools/build-sdl --version 3.2 sdl3 linux builds it"},
      {"4.0", "not a version of the builds"},
      {"2.32-native", "not a version of the builds"},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.version);
    error.clear();
    EXPECT_FALSE(versionVariant(test.version, context(), error));
    EXPECT_NE(error.find(test.error), std::string::npos) << error;
  }
}

// A cache folder that does not exist gives the same advice as one without the build. For "3.4",
// which needs SDL 3 and sdl2-compat, the SDL 3 build is the one named.
TEST_F(FixtureCache, AMissingCacheSaysWhatBuildsIt) {
  fs::remove_all(cache());
  std::string error;
  EXPECT_FALSE(versionVariant("3.4", context(), error));
  EXPECT_NE(error.find(": tools/build-sdl --version 3.4 sdl3 linux builds it"), std::string::npos) << error;
  SdlChoiceContext none = context();
  none.cache.clear();
  error.clear();
  EXPECT_FALSE(versionVariant("2.32", none, error));
  EXPECT_NE(error.find("neither XDG_CACHE_HOME nor HOME is set"), std::string::npos) << error;
}

// The library is known as sdl2-compat by the SDL 3 file name in its contents, not by its own name,
// which SDL 2 shares. Without an SDL 3 to go with it the variant is refused.
TEST_F(FixtureCache, Sdl2CompatByPathFindsItsSdl3BesideItOrInTheCache) {
  const fs::path compat = build("sdl2-compat", "2.32.70", "k3", "libSDL2-2.0.so.0", "dlopen libSDL3.so.0");
  const std::string library = (compat / "lib/libSDL2-2.0.so.0").string();
  std::string error;
  EXPECT_FALSE(pathVariant(library, context(), error));
  EXPECT_NE(error.find("is sdl2-compat, which needs SDL 3"), std::string::npos) << error;

  const fs::path sdl3 = build("sdl3", "3.4.14", "k2", "libSDL3.so.0");
  error.clear();
  const std::optional<Variant> cached = pathVariant(library, context(), error);
  ASSERT_TRUE(cached) << error;
  EXPECT_EQ(cached->sdlLibraries, (std::vector<std::string>{library, (sdl3 / "lib/libSDL3.so.0").string()}));

  // The cache's SDL 3 is still there, so this shows that the one beside the library is preferred.
  write(compat / "lib/libSDL3.so.0", "SDL 3 beside");
  const std::optional<Variant> beside = pathVariant(library, context(), error);
  ASSERT_TRUE(beside) << error;
  EXPECT_EQ(beside->sdlLibraries.back(), (compat / "lib/libSDL3.so.0").string());

  const fs::path plain = build("sdl2", "2.32.10", "k1", "libSDL2-2.0.so.0");
  const std::optional<Variant> sdl2 = pathVariant((plain / "lib/libSDL2-2.0.so.0").string(), context(), error);
  ASSERT_TRUE(sdl2) << error;
  EXPECT_EQ(sdl2->sdlLibraries.size(), 1u) << "SDL 2 itself needs no SDL 3";
}

TEST_F(FixtureCache, AFileIsFoundToHoldTextAcrossThePiecesItIsReadIn) {
  const std::string needle = "libSDL3.so.0";
  // The needle is 12 bytes long: at 65530 it covers bytes 65530 to 65541 and so straddles the 64
  // KiB mark, and at 65536 it starts exactly on it. A search that forgot the tail of the piece
  // before could miss the first of these.
  for (const std::size_t at : {std::size_t{0}, std::size_t{65530}, std::size_t{65536}, std::size_t{200000}}) {
    SCOPED_TRACE(at);
    std::string contents(at, 'x');
    contents += needle + std::string(100, 'y');
    write(root_ / "program", contents);
    EXPECT_TRUE(fileHolds((root_ / "program").string(), needle));
    // One changed character, "libXDL3.so.0", leaves the size and the rest alike, so a partial
    // match must not count.
    contents[at + 3] = 'X';
    write(root_ / "program", contents);
    EXPECT_FALSE(fileHolds((root_ / "program").string(), needle));
  }
  EXPECT_EQ(programSdlApi((root_ / "bin/sdl3/pollmeter").string()), SdlApi::kSdl3);
  EXPECT_EQ(programSdlApi((root_ / "bin/pollmeter").string()), SdlApi::kSdl2);
}

/// The system's processes, counted: how many were started, and the most
/// that had not ended at any one time.
class CountingLauncher final : public WrappingLauncher {
 public:
  std::size_t started = 0;
  std::size_t mostAtOnce = 0;

 private:
  class Child final : public ForwardingChild {
   public:
    // The child keeps a reference to the launcher's count, so the launcher has to outlive every
    // child it hands out.
    Child(std::unique_ptr<ChildProcess> child, std::size_t& running)
        : ForwardingChild(std::move(child)), running_(running) {}
    // A copy would count the same process down a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child dropped before its end was seen is counted down too.
    ~Child() override { ended(); }
    std::optional<ProcessEnd> end() override {
      std::optional<ProcessEnd> end = ForwardingChild::end();
      if (end) ended();
      return end;
    }

   private:
    void ended() {
      // Both end() and the destructor come here, and end() may be asked again after the process
      // ended. Without the flag the unsigned count would go below zero and wrap to a huge number.
      if (!ended_) --running_;
      ended_ = true;
    }
    std::size_t& running_;
    bool ended_ = false;
  };

  // The count rises before the maximum is taken, so a third child started while two are running
  // makes it 3. The counters have no lock: launching and ending must happen on one thread.
  std::unique_ptr<ChildProcess> wrap(std::unique_ptr<ChildProcess> child) override {
    ++started;
    mostAtOnce = std::max(mostAtOnce, ++running_);
    return std::make_unique<Child>(std::move(child), running_);
  }

  std::size_t running_ = 0;
};

// Requests are alike when API, program and environment all agree. The eight tags hold five
// different ones, and the two added requests share TAG=a but differ in API or program, which makes
// seven runs for ten requests.
TEST_F(FixtureCache, AlikeChecksRunOnceAndTheRestAFewAtATimeEachAnsweredForItsOwn) {
  // A check that names its environment's TAG as its library and takes a
  // while, so that the checks overlap.
  const fs::path checker = root_ / "check";
  write(checker, "#!/bin/sh\nsleep 0.1\necho \"library 2.26.5 /lib/$TAG\"\necho \"driver x11\"\n");
  // A newly written file is not executable, and the launcher could not start it.
  fs::permissions(checker, fs::perms::owner_all);
  const std::vector<std::string> tags{"a", "b", "a", "c", "d", "b", "e", "a"};
  std::vector<SdlCheckRequest> requests(tags.size());
  std::transform(tags.begin(), tags.end(), requests.begin(),
                 [](const std::string& tag) { return SdlCheckRequest{SdlApi::kSdl2, "", {"TAG=" + tag}}; });
  requests.push_back({SdlApi::kSdl3, "", {"TAG=a"}});
  requests.push_back({SdlApi::kSdl2, "/probe", {"TAG=a"}});
  CountingLauncher launcher;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  const std::vector<SdlCheckAnswer> answers =
      checkSdlEach(launcher, checker.string(), requests, 3,
                   [&progress](std::size_t done, std::size_t all) { progress.emplace_back(done, all); });
  EXPECT_EQ(launcher.started, 7u) << "a b c d e, and a under SDL 3 and with a program";
  // Exactly 3 shows that the limit is kept and also that it is used; checks run one after another
  // would give 1.
  EXPECT_EQ(launcher.mostAtOnce, 3u);
  ASSERT_EQ(answers.size(), requests.size());
  for (std::size_t index = 0; index < requests.size(); ++index) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(answers[index].check) << answers[index].error;
    // Answers stand in the order of the requests, and repeated requests each get the shared one.
    // The first four characters, "TAG=", are cut off: request 7 has "TAG=a" and must be answered
    // with /lib/a.
    EXPECT_EQ(answers[index].check->libraries.at(0).path, "/lib/" + requests[index].environment[0].substr(4));
  }
  // Progress counts the runs and not the requests, so it goes from 1 of 7 to 7 of 7, one step at a
  // time.
  ASSERT_EQ(progress.size(), 7u);
  for (std::size_t index = 0; index < progress.size(); ++index)
    EXPECT_EQ(progress[index], std::pair(index + 1, std::size_t{7}));
  // One that cannot start is answered with why, the others as before.
  const std::vector<SdlCheckAnswer> missing =
      checkSdlEach(launcher, (root_ / "no-such-check").string(), {requests[0]}, 3);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].check);
  EXPECT_FALSE(missing[0].error.empty());
}

TEST(SdlCheckRunTest, TheCheckReadsTheSystemsSdlAndTheVersionItReports) {
  std::unique_ptr<ProcessLauncher> launcher = systemLauncher();
  std::string error;
  // The offscreen driver, asked for, starts without a display.
  const Variant offscreen = driverVariant("offscreen");
  const std::optional<VariantSdl> found =
      sdlTargetOf(*launcher, SDL_CHECK_PATH, POLLMETER_PATH, offscreen, launcher->environment(), error);
  ASSERT_TRUE(found) << error;
  EXPECT_EQ(found->check.driver, "offscreen");
  const SdlTarget* target = &found->target;
  EXPECT_EQ(target->api, SdlApi::kSdl2);
  EXPECT_EQ(target->videoDriver, "offscreen");
  // The same check is run again directly, with the variant's changes applied to the environment by
  // hand, as sdlTargetOf does from the variant itself.
  const std::optional<SdlCheck> check =
      checkSdl(*launcher, SDL_CHECK_PATH, SdlApi::kSdl2, applyChanges(launcher->environment(), offscreen.changes),
               error);
  ASSERT_TRUE(check) << error;
  EXPECT_EQ(check->driver, "offscreen");
  ASSERT_FALSE(check->libraries.empty());
  // What the library says of itself is what its file's name says.
  const LoadedLibrary& library = check->libraries.back();
  // The last library is the one whose code runs. A name such as libSDL2-2.0.so.0.2600.5 stands for
  // 2.26.5, so the path has to be that of the full file name; the short libSDL2-2.0.so.0 carries
  // no minor version or patch to compare.
  EXPECT_EQ(library.version, sdlVersionOf(fs::path(library.path).filename().string())) << library.path;
  EXPECT_EQ(std::to_string(target->version.major) + "." + std::to_string(target->version.minor) + "." +
                std::to_string(target->version.patch),
            library.version);
}

#endif

}  // namespace
