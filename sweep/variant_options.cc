/*
 * Registers the options that give variants with CLI11 and, after parsing, merges their separate
 * value lists back into command-line order. The constructor ties each such option to a vector of
 * this object and records option, kind and vector in sources_. given() then walks the app's parse
 * order and takes the next value from the matching vector, so it is of use only once the app has
 * parsed.
 */
#include "sweep/variant_options.h"

#include <map>

// The app is held by reference and read again in given(), so it must outlive this object.
VariantOptions::VariantOptions(CLI::App& app) : app_(app) {
  using Kind = VariantArgument::Kind;
  sources_.push_back({app.add_option("--variant", texts_,
                                     "A variant: NAME:VAR=VALUE[,VAR=VALUE...]; VAR= unsets VAR.\n"
                                     "Repeatable.")
                          ->type_name("SPEC"),
                      Kind::kText, &texts_});
  sources_.push_back({app.add_option("--variants", files_,
                                     "Variants from FILE, one a line in the form of --variant\n"
                                     "(# starts a comment line).")
                          ->type_name("FILE"),
                      Kind::kFile, &files_});
  // The flag isn't put in sources_, so given() passes over it.
  app.add_flag("--no-default", noDefault_,
               "No first variant \"default\" (the environment as it is):\n"
               "the first variant given is the baseline.");
  sources_.push_back({app.add_option("--sdl", sdls_,
                                     "A variant that runs the probe on another SDL, named NAME:\n"
                                     "VERSION 2.26, 2.32, 3.4 (sdl2-compat) or 3.4-native (the\n"
                                     "sdl3/ build of the probe), tools/run's builds from\n"
                                     "tools/build-sdl's cache; or the library at PATH (a libSDL2,\n"
                                     "or sdl2-compat's, its libSDL3 beside it or in the cache).")
                          ->type_name("[NAME=]PATH|VERSION"),
                      Kind::kSdl, &sdls_});
  sources_.push_back({app.add_option("--driver", drivers_, "A variant with SDL_VIDEODRIVER=NAME.")->type_name("NAME"),
                      Kind::kDriver, &drivers_});
  sources_.push_back({app.add_option("--preset", presets_,
                                     "pump: one variant per hint that takes a piece of work out\n"
                                     "of the event pump of the probe's SDL, on this platform and\n"
                                     "video driver (one already SDL's default measured the other\n"
                                     "way or left out, as standard error says); drivers: one\n"
                                     "per video driver that starts here.")
                          ->type_name("NAME"),
                      Kind::kPreset, &presets_});
  // One value an occurrence, so that the order of occurrences is the order
  // of the variants; CLI11 would refuse a second occurrence of an option of
  // one expected value without take_all.
  for (const Source& source : sources_)
    source.option->expected(1)->allow_extra_args(false)->take_all();
}

std::vector<VariantArgument> VariantOptions::given() const {
  std::vector<VariantArgument> arguments;
  // Counts the values already taken from each option, starting at 0 on first use. For --sdl A
  // --driver x --sdl B the result is A, x, B, the second --sdl reading index 1. Being local, it
  // lets given() be called repeatedly.
  std::map<const CLI::Option*, std::size_t> taken;
  // An option appears here once per occurrence, which matches its vector only because each
  // occurrence takes exactly one value. The app's other options match no source and are skipped.
  for (const CLI::Option* option : app_.parse_order())
    for (const Source& source : sources_)
      if (option == source.option) arguments.push_back({source.kind, (*source.values)[taken[option]++]});
  return arguments;
}
