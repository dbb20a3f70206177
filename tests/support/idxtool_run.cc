// Running idxtool from the tests, and byte helpers for damaging files.
#include "tests/support/idxtool_run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "platform/endian.h"

// Inside single quotes the shell takes every character literally except the quote itself, which is
// written by closing the word, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_word(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

idxtool_result run_idxtool(const std::string& binary, const TempDir& dir,
                           const std::vector<std::string>& args, const std::string& input) {
  write_file(dir.file(".stdin"), input);
  // The ${VAR:+...} form keeps options already set and adds the colon only if there are some.
  // exitcode=99 comes last so that it wins over an earlier exitcode.
  std::string cmd =
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99 "
      "UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=99 " +
      shell_word(binary);
  for (const std::string& a : args) cmd += " " + shell_word(a);
  cmd += " < " + shell_word(dir.file(".stdin")) + " > " + shell_word(dir.file(".stdout")) + " 2> " +
         shell_word(dir.file(".stderr"));
  const int r = std::system(cmd.c_str());
  // The output files are read only after system has waited for the command to end.
  return {WIFEXITED(r) ? WEXITSTATUS(r) : -1, read_file(dir.file(".stdout")),
          read_file(dir.file(".stderr"))};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void patch(const std::string& path, size_t offset, const std::string& bytes) {
  std::string all = read_file(path);
  // Replaces as many bytes as it writes, so the length stays the same unless bytes run past the
  // end, which lengthens the file. An offset beyond the end throws.
  all.replace(offset, bytes.size(), bytes);
  write_file(path, all);
}

std::string le32(int32_t v) {
  uint8_t b[4];
  le_put32(b, static_cast<uint32_t>(v));
  return std::string(reinterpret_cast<char*>(b), 4);
}

std::string le16(int16_t v) {
  uint8_t b[2];
  le_put16(b, static_cast<uint16_t>(v));
  return std::string(reinterpret_cast<char*>(b), 2);
}
