// The names of the sides that --runs and --machines pool from groups of
// captures, told apart by what each group's files share.
#pragma once

#include <string>
#include <vector>

/// The stem that the file names at `paths` (at least one) share, ended where
/// a word or a number ends and without the separators after it: "base" of
/// a/base-1.txt and a/base-12.txt, "sdl2" of sdl2-1.txt and sdl2-2.txt; the
/// whole stem of a single path; empty when they share none.
std::string commonStem(const std::vector<std::string>& paths);

/// One name per group of capture paths (each group non-empty), each with
/// the count of its members in `units` ("runs" or "machines", singular for
/// one): by their common folder ("before/ (5 runs)") when that tells every
/// group apart, else by folder and common stem ("a/base (5 runs)"), and by
/// number from 1 ("runs 2 (5 runs)") only for a group that neither names
/// apart from the others. No two names are the same.
std::vector<std::string> groupNames(const std::vector<std::vector<std::string>>& groups, const std::string& units);
