// What the tests of the built programs against a hostile local user share: the user (nobody),
// commands run as that user, and the bases they attack: 300 pairs, a quarter of them alive, in an
// index filled to 60%, with the dumps a sound run leaves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tools/lib/treebuild.h"

constexpr uid_t kNobody = 65534;

// What a base's directory holds: before a run, or after one that replaced the index (the one it
// replaced kept for --undo). The victim is a root-only file no run may change.
inline const std::vector<std::string> kBaseFiles = {"msgbase.dat", "msgbase.idx"};
inline const std::vector<std::string> kKept = {"msgbase.dat", "msgbase.idx", "msgbase.idx.prev"};
inline const std::string kVictimText = "root's own file, which no run may change\n";

// Run by root on another user's directory the programs take that user's rights, and the leak
// checker of a sanitizer build cannot look into a process that did: this turns it off for the
// programs a test runs. True once done.
bool hostile_no_leak_check();

// The same command run as nobody, through setpriv, with no supplementary groups.
std::vector<std::string> as_nobody(std::vector<std::string> argv);
bool have_setpriv();
// A command as a trace shows it: the program's name and its arguments.
std::string shown(const std::vector<std::string>& argv);
// Lines (each with its newline) sorted and put together, as a dump lists them.
std::string sorted_lines(std::vector<std::string> lines);
// lstat of path; a failed check when it cannot be had.
struct stat lstat_of(const std::string& path);

// The pairs of a base and what each run leaves of them. The dead pairs' records are dated long
// before any cutoff, the live ones today.
struct hostile_base {
  std::vector<tb_pair> pairs;
  std::string data;                // msgbase.dat
  std::string all, kept;           // dumps: every pair; after tollack 30
  size_t dead = 0;                 // pairs that tollack 30 deletes
  std::vector<std::string> added;  // three lines for idxtool load
  std::string loaded;              // the dump after loading them
};
hostile_base hostile_make_base();

// Makes the directory dir (mode 0755) with msgbase.dat and msgbase.idx of the base in it, both
// 0644 and the caller's; every base made so has the same index bytes.
void hostile_write_base(const hostile_base& base, const std::string& dir);

// The pairs of the index at path as root's idxtool dumps them; a note of the status when it
// cannot be dumped.
std::string hostile_dump(const std::string& idxtool, const std::string& path);
// Where two dumps part, shortly.
std::string hostile_differs(const std::string& got, const std::string& want);
