// What the fuzz targets share: one private working directory per process, whole-file writes
// and a sink for standard output.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

// Makes a fresh directory under the temporary folder (once per process) and enters it; the
// targets work on fixed file names in it. It is removed at a normal exit and left behind after a
// crash, with the files of the failing input.
inline const char* fuzz_workdir() {
  static char dir[4096];
  if (dir[0]) {
    if (chdir(dir) != 0) std::abort();
    return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::snprintf(dir, sizeof dir, "%s/tollack-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    std::perror("fuzz work directory");
    std::abort();
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return dir;
}

inline void fuzz_write(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(name);
    std::abort();
  }
}

inline void fuzz_discard_output(const char*, size_t, void*) {}

// The name of the input being run, when a replay outside the fuzzer knows it.
inline const char* fuzz_input = nullptr;

// A broken invariant of a target is a finding: it is named and the process aborts, so that the
// fuzzer keeps the input. (A cbinit that finds the library still started, for one, means an
// earlier input left its state behind.)
inline void fuzz_require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz: %s%s%s\n", what, fuzz_input ? ", input " : "",
                 fuzz_input ? fuzz_input : "");
    std::abort();
  }
}
