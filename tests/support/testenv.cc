/*
 * Gives tests a scratch directory tied to an object's life, a buffer for the platform layer's
 * output, and whole-file helpers. The output hook hands each piece of text back to its capture
 * through the context pointer. The file helpers report no I/O error: an unreadable file reads as
 * an empty string.
 */
#include "tests/support/testenv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tollack-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp fills in the X's in place, so the name is taken only afterwards.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

OutputCapture::OutputCapture() {
  plat_set_output([](const char* text, size_t n,
                     void* ctx) { static_cast<OutputCapture*>(ctx)->text_.append(text, n); },
                  this);
}

OutputCapture::~OutputCapture() {
  plat_set_output(nullptr, nullptr);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool long_tests() {
  const char* v = std::getenv("TOLLACK_LONG");
  return v && *v && *v != '0';
}
