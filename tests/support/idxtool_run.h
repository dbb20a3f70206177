// Runs the idxtool program for the tests of its commands, and the byte helpers those tests use
// to damage index files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

struct idxtool_result {
  int status;
  std::string out, err;
};

// Runs the program at binary with the arguments and the given standard input, in files of dir.
// A sanitizer's report exits 99, so that it is never taken for the tool's own status 1.
idxtool_result run_idxtool(const std::string& binary, const TempDir& dir,
                           const std::vector<std::string>& args, const std::string& input = "");

// A shell word that stands for s.
std::string shell_word(const std::string& s);
// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// Overwrites bytes of a file at offset.
void patch(const std::string& path, size_t offset, const std::string& bytes);
// Little-endian fields as bytes.
std::string le32(int32_t v);
std::string le16(int16_t v);
