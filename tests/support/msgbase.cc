#include "tests/support/msgbase.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace {

void put16(std::string* s, size_t at, uint16_t v) {
  if (at + 2 > s->size()) return;
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

constexpr std::chrono::sys_days k_day_zero = std::chrono::sys_days{
    std::chrono::year{1899} / std::chrono::December / std::chrono::day{30}};

}  // namespace

std::string msg_body(const msg_fields& f) {
  std::string b(f.length, f.fill);
  put16(&b, 0, static_cast<uint16_t>(f.folder));
  put16(&b, 2, static_cast<uint16_t>(f.number));
  put16(&b, 4, f.day);
  put16(&b, 6, f.time);
  if (f.subject.size() < 60) put16(&b, 68, f.replies);
  for (size_t i = 0; i <= f.subject.size() && 8 + i < b.size(); ++i)
    b[8 + i] = i < f.subject.size() ? f.subject[i] : '\0';
  return b;
}

int32_t MsgBase::add(const msg_fields& f) { return add_raw(f.length, msg_body(f)); }

int32_t MsgBase::add_raw(uint16_t length_word, const std::string& body) {
  auto at = static_cast<int32_t>(bytes_.size());
  bytes_ += static_cast<char>(length_word & 0xff);
  bytes_ += static_cast<char>(length_word >> 8);
  bytes_ += body;
  return at;
}

void MsgBase::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
}

uint16_t control_parity(const std::string& block) {
  uint16_t p = 0;
  for (size_t i = 0; i < 24; i += 2)
    p ^= static_cast<uint16_t>(static_cast<uint8_t>(block[i]) |
                               (static_cast<uint8_t>(block[i + 1]) << 8));
  return p;
}

std::string empty_index(int16_t blksize) {
  std::string b(static_cast<size_t>(blksize < 26 ? 26 : blksize), '\0');
  put16(&b, 0, static_cast<uint16_t>(blksize));
  put16(&b, 24, control_parity(b));
  return b;
}

run_result run_program(const std::string& binary, const std::string& dir,
                       const std::vector<std::string>& args) {
  std::string cmd = "cd " + shell_quote(dir) + " && exec " + shell_quote(binary);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  run_result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int32_t today_daynum() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                  std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                  std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return static_cast<int32_t>((std::chrono::sys_days{ymd} - k_day_zero).count());
}

std::string daynum_mdy(int32_t daynum) {
  std::chrono::year_month_day ymd{k_day_zero + std::chrono::days{daynum}};
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
  return text;
}

std::string started(const std::string& cutoff) {
  return kBanner + "Deleting unused since since " + cutoff + "...\n" +
         "Scanning local message bases for dead threads...\n\n";
}

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
