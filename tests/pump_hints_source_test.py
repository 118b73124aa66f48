#!/usr/bin/env python3
"""Checks the pump hints' table (sweep/pump_hints.json) against SDL's sources.

    pump_hints_source_test.py TABLE SHARED_SDL SYSTEM_VERSION SYSTEM_HINTS_H SYSTEM_LIBSDL2

TABLE is sweep/pump_hints.json; SHARED_SDL the folder of SDL's source
archives and their SHA256SUMS (../shared/sdl beside the project, as
tools/build-sdl finds it); SYSTEM_VERSION, SYSTEM_HINTS_H and SYSTEM_LIBSDL2
the version, SDL_hints.h and library of the system's SDL 2 (Debian's
2.26.5). The archives are checked against SHA256SUMS
first, then read as streams (tar), only the members that the table names:
no network, no extraction. For each SDL:

- SDL 2.32 and SDL 3.4: each hint's name occurs, quoted or as the SDL_HINT_
  macro that SDL_hints.h defines to it, in the definition the table names
  in the file it names; SDL_hints.h defines it exactly when the table says
  it is documented; where that definition reads it with SDL_GetHintBoolean
  and a literal default, the table's default is that literal.
- The system's SDL 2 (2.26): only its header and library are here, no
  source, so the function cannot be checked (skipped, said so in the
  output). Instead a documented hint is defined in its header exactly when
  the table's "since" says that version reads it, and an undocumented one
  of Linux is a string in its library exactly then (a string that is there
  where the table says it is not read, or missing where it says it is).
- sdl2-compat 2.32.70: an SDL 2 name that differs from SDL 3's is renamed in
  renamed_hints (the same value) or converted in envvars_to_hints (set
  means 0), and both tables are applied to the environment; a name that
  passes through is in neither as an old name.

Exit status: 0 all hold, 1 a check failed, 77 the archives are not there.
"""

import hashlib
import json
import pathlib
import re
import sys
import tarfile
import unittest

ARCHIVES = {"sdl2": "SDL2-2.32.10.tar.gz", "sdl3": "SDL3-3.4.14.tar.gz", "compat": "sdl2-compat-2.32.70.tar.gz"}
HINTS_HEADER = {"sdl2": "include/SDL_hints.h", "sdl3": "include/SDL3/SDL_hints.h"}
COMPAT_SOURCE = "src/sdl2_compat.c"

# A line at column 0 that starts a definition: not a preprocessor line, a
# comment, a brace or a goto label.
_DEFINITION_START = re.compile(r"[A-Za-z_]")
_LABEL = re.compile(r"[A-Za-z_]\w*:\s*$")
_NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_]\w*)\s*\(")
_NAME_BEFORE_TABLE = re.compile(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*=")
_CLOSING_DECLARATION = re.compile(r"}\s*([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*=")


def enclosing_definition(lines, index):
    """The name of the definition that holds line `index` of C source `lines`.

    The heuristic, for SDL's layout: the nearest line above (or at) `index`
    that starts at column 0 with an identifier names it: the identifier
    before its first "(" (a function, its signature's first line) or, with
    no "(", before "[" or "=" (a table). A line "} name[] = {" (a table of
    an unnamed struct type) names it too. Any other line starting with "}"
    ends a definition, so an occurrence below one is in none: None.
    """
    for number in range(index, -1, -1):
        line = lines[number]
        if line.startswith("}"):
            closing = _CLOSING_DECLARATION.match(line)
            return closing.group(1) if closing else None
        if not _DEFINITION_START.match(line) or _LABEL.match(line):
            continue
        before_paren = _NAME_BEFORE_PAREN.search(line)
        if before_paren:
            return before_paren.group(1)
        table = _NAME_BEFORE_TABLE.search(line)
        return table.group(1) if table else None
    return None


def hint_macros(header_text, name):
    """The SDL_HINT_ macros that SDL_hints.h defines to the string `name`."""
    return re.findall(r'#define\s+(SDL_HINT_\w+)\s+"%s"' % re.escape(name), header_text)


def occurrences(source_text, name, macros):
    """(line index, line) of each place that names hint `name`."""
    spellings = ['"%s"' % re.escape(name)] + [r"\b%s\b" % macro for macro in macros]
    pattern = re.compile("|".join(spellings))
    lines = source_text.splitlines()
    return lines, [(index, line) for index, line in enumerate(lines) if pattern.search(line)]


def literal_defaults(line, name, macros):
    """The literal defaults of SDL_GetHintBoolean(NAME, default) on `line`, as "0"/"1"."""
    spellings = ['"%s"' % re.escape(name)] + macros
    found = []
    for spelling in spellings:
        for match in re.finditer(r"SDL_GetHintBoolean\(\s*%s\s*,\s*(\w+)\s*\)" % re.escape(spelling), line):
            literal = {"true": "1", "SDL_TRUE": "1", "false": "0", "SDL_FALSE": "0"}.get(match.group(1))
            if literal is not None:
                found.append(literal)
    return found


def verify_checksums(shared):
    """Raises unless every archive matches its line of SHA256SUMS."""
    sums = {}
    for line in (shared / "SHA256SUMS").read_text().splitlines():
        if line.strip():
            digest, file_name = line.split(maxsplit=1)
            sums[file_name.lstrip("*")] = digest
    for archive in ARCHIVES.values():
        digest = hashlib.sha256()
        with open(shared / archive, "rb") as data:
            for block in iter(lambda: data.read(1 << 20), b""):
                digest.update(block)
        if sums.get(archive) != digest.hexdigest():
            raise AssertionError("%s does not match SHA256SUMS" % archive)


def read_members(archive, wanted):
    """{path inside the archive's top folder: text} of the members in `wanted`, streamed."""
    texts = {}
    with tarfile.open(archive, mode="r|gz") as tar:
        for member in tar:
            inner = member.name.split("/", 1)[-1]
            if member.isfile() and inner in wanted:
                texts[inner] = tar.extractfile(member).read().decode("utf-8", "replace")
                if len(texts) == len(wanted):
                    break
    return texts


class EnclosingDefinitionTest(unittest.TestCase):
    """The heuristic on the shapes of SDL's code that the table meets."""

    def test_shapes(self):
        source = "\n".join([
            "static bool should_use_libdecor(SDL_VideoData *data, bool ignore_xdg)",  # 0
            "{",
            "    if (!SDL_GetHintBoolean(HINT, true)) {",  # 2: in a one-line signature's body
            "        return false;",
            "    }",
            "done:",  # 5: a label at column 0 is no definition
            "    return HINT != 0;",  # 6
            "}",
            "",
            "#ifdef X",
            "static const waylanddynlib waylandlibs[] = {",  # 10
            "    { NULL, LIB, HINT, true },",  # 11: a table
            "};",
            "#endif",
            "int HINT_outside = 0;",  # 14
            "",
            "static void SDLCALL",  # 16: the return type above the name
            "SDL_hid_init(int a,",  # 17
            "             int b)",
            "{",
            "    /* HINT */",  # 20
            "}",
            "static struct {",  # 22
            "    const char *old_hint;",
            "} renamed_hints[] = {",  # 24
            "    { \"OLD\", \"NEW\" },",  # 25: a table of an unnamed struct type
            "};",
            "    stray(HINT);",  # 27: below a closing line, in nothing
        ])
        lines = source.splitlines()
        expected = {2: "should_use_libdecor", 6: "should_use_libdecor", 11: "waylandlibs", 14: "HINT_outside",
                    20: "SDL_hid_init", 25: "renamed_hints", 27: None}
        for index, name in expected.items():
            self.assertEqual(enclosing_definition(lines, index), name, "line %d: %s" % (index, lines[index]))

    def test_literal_defaults(self):
        line = 'x = SDL_GetHintBoolean(SDL_HINT_X, SDL_TRUE) && SDL_GetHintBoolean("X", false) && ' \
               'SDL_GetHintBoolean(SDL_HINT_X, SOME_DEFAULT);'
        self.assertEqual(literal_defaults(line, "X", ["SDL_HINT_X"]), ["0", "1"])


class TableAgainstSourcesTest(unittest.TestCase):
    table = None
    shared = None
    system_version = None
    system_header = None
    system_library = None
    texts = {}

    @classmethod
    def setUpClass(cls):
        verify_checksums(cls.shared)
        for major in ("sdl2", "sdl3"):
            wanted = {HINTS_HEADER[major]} | {row[major]["file"] for row in cls.table if row[major]}
            cls.texts[major] = read_members(cls.shared / ARCHIVES[major], wanted)
        cls.texts["compat"] = read_members(cls.shared / ARCHIVES["compat"], {COMPAT_SOURCE})

    def check_in_source(self, major, row):
        spelling = row[major]
        header = self.texts[major][HINTS_HEADER[major]]
        macros = hint_macros(header, spelling["name"])
        self.assertEqual(bool(macros), spelling["documented"], "documented in %s" % HINTS_HEADER[major])
        source = self.texts[major].get(spelling["file"])
        self.assertIsNotNone(source, "no %s in %s" % (spelling["file"], ARCHIVES[major]))
        lines, found = occurrences(source, spelling["name"], macros)
        holders = {enclosing_definition(lines, index) for index, _ in found}
        self.assertIn(spelling["function"], holders,
                      "%s names it in %s" % (spelling["file"], sorted(map(str, holders))))
        defaults = [literal for index, line in found if enclosing_definition(lines, index) == spelling["function"]
                    for literal in literal_defaults(line, spelling["name"], macros)]
        if defaults:
            self.assertIn(spelling["default"], defaults, "the default that %s reads it with" % spelling["function"])

    def test_sdl2_and_sdl3_read_each_hint_where_the_table_says(self):
        for row in self.table:
            for major in ("sdl2", "sdl3"):
                if row[major]:
                    with self.subTest(variant=row["variant"], sdl=major, hint=row[major]["name"]):
                        self.check_in_source(major, row)

    def test_system_sdl2_header_and_library(self):
        header = self.system_header.read_text()
        library = self.system_library.read_bytes()
        print("SDL %s (the system's): no source of it here, so its functions are not checked; those of 2.32 are"
              % ".".join(map(str, self.system_version)), file=sys.stderr)
        for row in self.table:
            spelling = row["sdl2"]
            if not spelling:
                continue
            reads = tuple(int(part) for part in spelling["since"].split(".")) <= self.system_version[:2]
            with self.subTest(variant=row["variant"], hint=spelling["name"]):
                if spelling["documented"]:
                    self.assertEqual(bool(hint_macros(header, spelling["name"])), reads, "in the system's SDL_hints.h")
                elif "linux" in row["os"]:
                    self.assertEqual(spelling["name"].encode() in library, reads, "a string of the system's libSDL2")

    def compat_tables(self):
        source = self.texts["compat"][COMPAT_SOURCE]
        header = self.texts["sdl3"][HINTS_HEADER["sdl3"]]
        macro_values = dict(re.findall(r'#define\s+(SDL_HINT_\w+)\s+"([^"]+)"', header))
        renamed = dict(re.findall(r'\{\s*"(\w+)",\s*"(\w+)"\s*\}', self.definition_text(source, "renamed_hints")))
        converted = {old: (macro_values.get(new, new), kind) for old, new, kind in re.findall(
            r'\{\s*"(\w+)",\s*(\w+),\s*(V2H_\w+)\s*\}', self.definition_text(source, "envvars_to_hints"))}
        return source, renamed, converted

    def definition_text(self, source, name):
        lines = source.splitlines()
        return "\n".join(line for index, line in enumerate(lines) if enclosing_definition(lines, index) == name)

    def test_sdl2_compat_hands_each_name_on_to_sdl3(self):
        source, renamed, converted = self.compat_tables()
        self.assertTrue(renamed and converted, "renamed_hints and envvars_to_hints in %s" % COMPAT_SOURCE)
        # The process's environment reaches SDL 3 through both tables: the
        # renames as sdl2-compat starts, both as each subsystem starts.
        for table, function in (("renamed_hints", "SDL2Compat_ApplyQuirks"),
                                ("envvars_to_hints", "SDL2COMPAT_SetEnvironmentVariable"),
                                ("renamed_hints", "SDL2COMPAT_SetEnvironmentVariable"),
                                ("SynchronizeEnvironmentVariables(", "SDL_InitSubSystem")):
            self.assertIn(table, self.definition_text(source, function), "%s in %s" % (table, function))
        for row in self.table:
            compat, sdl3 = row["compat"], row["sdl3"]
            if not compat:
                continue
            with self.subTest(variant=row["variant"], hint=compat["name"]):
                if compat["name"] == sdl3["name"]:
                    self.assertNotIn(compat["name"], renamed, "renamed away")
                    self.assertNotIn(compat["name"], converted, "converted away")
                    self.assertEqual(compat["value"], sdl3["value"])
                elif compat["name"] in renamed:
                    self.assertEqual(renamed[compat["name"]], sdl3["name"])
                    self.assertEqual(compat["value"], sdl3["value"])
                else:
                    self.assertEqual(converted.get(compat["name"]), (sdl3["name"], "V2H_BOOL_INVERTED"))
                    self.assertEqual(sdl3["value"], "0", "a variable set gives SDL 3 the hint at 0")
                    self.assertFalse(row.get("turned"), "the other way would need the variable unset")


def main():
    if len(sys.argv) != 6:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    table_path, shared, header, library = (pathlib.Path(argument) for argument in sys.argv[1:3] + sys.argv[4:])
    missing = [name for name in list(ARCHIVES.values()) + ["SHA256SUMS"] if not (shared / name).is_file()]
    if missing:
        print("skipped: no %s in %s" % (", ".join(missing), shared), file=sys.stderr)
        return 77
    TableAgainstSourcesTest.table = json.loads(table_path.read_text())["hints"]
    TableAgainstSourcesTest.shared = shared
    TableAgainstSourcesTest.system_version = tuple(int(part) for part in sys.argv[3].split("."))
    TableAgainstSourcesTest.system_header = header
    TableAgainstSourcesTest.system_library = library
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
