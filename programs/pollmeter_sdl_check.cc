// pollmeter-sdl-check: the sweep's look at the SDL a probe would run on.
// Under the environment it is given, it loads SDL by the name the probes
// link it by (as their loader would find it), starts SDL's video and says
// which video driver SDL chose and which SDL libraries are loaded, each with
// the version the library itself reports. It is no probe: pollmeter-sweep
// runs it before the sweep, once for each distinct environment its variants
// give the probe.
//
//   pollmeter-sdl-check 2|3 [PROBE]
//
// SDL is looked for as PROBE's own loader would look for it: on Windows, where
// a program's DLLs are found in its own folder first, an SDL DLL in PROBE's
// folder is the one loaded; on Linux, PROBE's run path (DT_RPATH when it has
// no DT_RUNPATH, then LD_LIBRARY_PATH, then DT_RUNPATH, $ORIGIN its folder),
// read from its ELF dynamic section, is searched before the system's
// folders, so that a probe of another build tree or installed elsewhere
// finds the SDL it would run on.
//
// Standard output, one item a line:
//   library VERSION PATH   an SDL library loaded (PATH with links resolved)
//   driver NAME            SDL_GetCurrentVideoDriver once the video started
//   drivers NAME...        the video drivers built into that SDL, in its order
//   error TEXT             instead, when SDL cannot be loaded or started
// Exit status: 0 done, 1 error, 2 usage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#endif

namespace {

/// SDL_INIT_VIDEO, the same in SDL 2 and SDL 3.
constexpr std::uint32_t kInitVideo = 0x20;

struct Sdl2Version {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint8_t patch;
};

#ifdef _WIN32
using Library = HMODULE;
void* symbol(Library library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
Library load(bool sdl3, const char* probe) {
  const char* name = sdl3 ? "SDL3.dll" : "SDL2.dll";
  if (probe != nullptr) {
    std::string beside(probe);
    const std::size_t slash = beside.find_last_of("\\/");
    beside = (slash == std::string::npos ? std::string(".") : beside.substr(0, slash)) + "\\" + name;
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return LoadLibraryA(beside.c_str());
  }
  return LoadLibraryA(name);
}
std::string loadError() { return "error " + std::to_string(GetLastError()); }

/// The SDL modules of this process with their paths.
std::vector<std::pair<Library, std::string>> sdlLibraries() {
  std::vector<std::pair<Library, std::string>> found;
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed)) return found;
  for (DWORD index = 0; index < needed / sizeof(HMODULE) && index < 1024; ++index) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(modules[index], path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) continue;
    const std::string name = std::string(path, length);
    const std::string file = name.substr(name.find_last_of("\\/") + 1);
    if (_stricmp(file.c_str(), "SDL2.dll") == 0 || _stricmp(file.c_str(), "SDL3.dll") == 0)
      found.emplace_back(modules[index], name);
  }
  return found;
}
#else
using Library = void*;
void* symbol(Library library, const char* name) { return dlsym(library, name); }

/// The run path entries of an executable, as its dynamic section holds them.
struct RunPaths {
  std::string rpath;    ///< DT_RPATH: searched before LD_LIBRARY_PATH, unless there is a DT_RUNPATH
  std::string runpath;  ///< DT_RUNPATH: searched after LD_LIBRARY_PATH
};

/// The run paths of the ELF file `image` of this process's class; both
/// empty when it has none or is not such a file. Every offset is checked
/// against the image's size.
RunPaths runPathsOf(const std::string& image) {
  RunPaths paths;
  const auto fits = [&image](std::uint64_t offset, std::uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
  };
  ElfW(Ehdr) header;
  if (!fits(0, sizeof header)) return paths;
  std::memcpy(&header, image.data(), sizeof header);
  const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ownClass ||
      header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !fits(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr))))
    return paths;
  const auto section = [&](std::size_t index) {
    ElfW(Shdr) each;
    std::memcpy(&each, image.data() + header.e_shoff + index * sizeof each, sizeof each);
    return each;
  };
  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    const ElfW(Shdr) dynamic = section(index);
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum ||
        !fits(dynamic.sh_offset, dynamic.sh_size))
      continue;
    const ElfW(Shdr) strings = section(dynamic.sh_link);
    if (!fits(strings.sh_offset, strings.sh_size)) continue;
    const std::string_view table(image.data() + strings.sh_offset, strings.sh_size);
    for (std::size_t at = 0; at + sizeof(ElfW(Dyn)) <= dynamic.sh_size; at += sizeof(ElfW(Dyn))) {
      ElfW(Dyn) entry;
      std::memcpy(&entry, image.data() + dynamic.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if ((entry.d_tag != DT_RPATH && entry.d_tag != DT_RUNPATH) || entry.d_un.d_val >= table.size()) continue;
      const std::string_view text = table.substr(entry.d_un.d_val);
      (entry.d_tag == DT_RPATH ? paths.rpath : paths.runpath) = std::string(text.substr(0, text.find('\0')));
    }
  }
  return paths;
}

/// The folders of a search path ("a:b", ';' also separating, as the loader
/// reads LD_LIBRARY_PATH), $ORIGIN and ${ORIGIN} made `origin`; an empty
/// entry is the current folder.
std::vector<std::string> foldersOf(const std::string& list, const std::string& origin) {
  std::vector<std::string> folders;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find_first_of(":;", start), list.size());
    std::string folder = list.substr(start, end - start);
    for (const char* token : {"${ORIGIN}", "$ORIGIN"})
      for (std::size_t found = folder.find(token); found != std::string::npos;
           found = folder.find(token, found + origin.size()))
        folder.replace(found, std::strlen(token), origin);
    folders.push_back(folder.empty() ? "." : folder);
    start = end + 1;
  }
  return folders;
}

/// The folders in which the loader of the executable at `probe` looks for
/// its libraries before the system's own, in its order.
std::vector<std::string> probeSearchPath(const char* probe) {
  std::ifstream file(probe, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const RunPaths paths = runPathsOf(image);
  char* resolved = realpath(probe, nullptr);
  std::string origin = resolved != nullptr ? resolved : probe;
  std::free(resolved);
  origin = origin.find('/') == std::string::npos ? "." : origin.substr(0, origin.rfind('/'));
  std::vector<std::string> folders;
  const auto add = [&folders](const std::vector<std::string>& more) {
    folders.insert(folders.end(), more.begin(), more.end());
  };
  if (paths.runpath.empty() && !paths.rpath.empty()) add(foldersOf(paths.rpath, origin));
  if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH"); libraryPath != nullptr && *libraryPath != '\0')
    add(foldersOf(libraryPath, origin));
  if (!paths.runpath.empty()) add(foldersOf(paths.runpath, origin));
  return folders;
}

/// SDL by the name the probes link it by, from the first folder of the
/// probe's search path that holds one that loads (the loader, too, passes
/// over a library it cannot load), else as the system finds that name.
Library load(bool sdl3, const char* probe) {
  const std::string name = sdl3 ? "libSDL3.so.0" : "libSDL2-2.0.so.0";
  if (probe != nullptr) {
    for (const std::string& folder : probeSearchPath(probe)) {
      std::string path = folder;
      path.append("/").append(name);
      struct stat status{};
      if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      if (Library library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    }
  }
  return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}
std::string loadError() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

int collect(dl_phdr_info* info, std::size_t, void* data) {
  auto* names = static_cast<std::vector<std::string>*>(data);
  if (info->dlpi_name != nullptr && *info->dlpi_name != '\0') names->emplace_back(info->dlpi_name);
  return 0;
}

/// The SDL libraries loaded into this process, each with a handle of its
/// own, so that its own SDL_GetVersion answers.
std::vector<std::pair<Library, std::string>> sdlLibraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(collect, &names);
  std::vector<std::pair<Library, std::string>> found;
  for (const std::string& name : names) {
    const std::string file = name.substr(name.rfind('/') + 1);
    if (!file.starts_with("libSDL2-2.0.so.0") && !file.starts_with("libSDL3.so.0")) continue;
    char* resolved = realpath(name.c_str(), nullptr);
    const std::string path = resolved != nullptr ? resolved : name;
    std::free(resolved);
    found.emplace_back(dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD), path);
  }
  return found;
}
#endif

/// The version the library at `library` reports, "2.26.5"; "unknown" when
/// it has no SDL_GetVersion.
std::string versionOf(Library library, bool sdl3) {
  if (library == nullptr) return "unknown";
  void* function = symbol(library, "SDL_GetVersion");
  if (function == nullptr) return "unknown";
  if (sdl3) {
    // SDL 3: major * 1000000 + minor * 1000 + micro.
    const int version = reinterpret_cast<int (*)()>(function)();
    return std::to_string(version / 1000000) + "." + std::to_string(version / 1000 % 1000) + "." +
           std::to_string(version % 1000);
  }
  Sdl2Version version{};
  reinterpret_cast<void (*)(Sdl2Version*)>(function)(&version);
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

bool isSdl3File(const std::string& path) {
  const std::string file = path.substr(path.find_last_of("\\/") + 1);
  return file.find("SDL3") != std::string::npos;
}

int fail(const std::string& message) {
  (void)std::printf("error %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (std::strcmp(argv[1], "2") != 0 && std::strcmp(argv[1], "3") != 0)) {
    (void)std::fputs("usage: pollmeter-sdl-check 2|3 [PROBE]\n", stderr);
    return 2;
  }
  const bool sdl3 = argv[1][0] == '3';
  Library sdl = load(sdl3, argc == 3 ? argv[2] : nullptr);
  if (sdl == nullptr) return fail("cannot load SDL " + std::string(argv[1]) + ": " + loadError());
  void* init = symbol(sdl, "SDL_Init");
  void* current = symbol(sdl, "SDL_GetCurrentVideoDriver");
  void* getError = symbol(sdl, "SDL_GetError");
  if (init == nullptr || current == nullptr || getError == nullptr)
    return fail("the library loaded is not SDL " + std::string(argv[1]));
  // SDL 2 returns 0 on success, SDL 3 true.
  const bool started = sdl3 ? reinterpret_cast<bool (*)(std::uint32_t)>(init)(kInitVideo)
                            : reinterpret_cast<int (*)(std::uint32_t)>(init)(kInitVideo) == 0;
  if (!started)
    return fail("SDL's video did not start: " + std::string(reinterpret_cast<const char* (*)()>(getError)()));
  // sdl2-compat has loaded SDL 3 by now: both are listed.
  for (const auto& [library, path] : sdlLibraries())
    (void)std::printf("library %s %s\n", versionOf(library, isSdl3File(path)).c_str(), path.c_str());
  const char* driver = reinterpret_cast<const char* (*)()>(current)();
  (void)std::printf("driver %s\n", driver != nullptr ? driver : "");
  // The same two functions in SDL 2 and SDL 3.
  void* count = symbol(sdl, "SDL_GetNumVideoDrivers");
  void* name = symbol(sdl, "SDL_GetVideoDriver");
  if (count != nullptr && name != nullptr) {
    std::string names;
    for (int index = 0; index < reinterpret_cast<int (*)()>(count)(); ++index)
      if (const char* each = reinterpret_cast<const char* (*)(int)>(name)(index); each != nullptr)
        names += std::string(" ") + each;
    (void)std::printf("drivers%s\n", names.c_str());
  }
  // No SDL_Quit: the exit closes the display's connection, and sdl2-compat's
  // quit would unload SDL 3 and the window system's libraries with memory of
  // theirs that the leak check then finds in no module.
  return 0;
}
