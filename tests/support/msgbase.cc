/*
 * Builds message records and bare index files in memory, and runs programs while collecting what
 * they print. A record's fields are laid out into a body first, and MsgBase then puts a length
 * word before it and hands back its offset. Programs run either through a shell, for simple cases,
 * or by a direct fork with two pipes drained under a time limit. Day numbers are converted both
 * ways from one shared base day, and the remaining helpers build or check expected texts and
 * listings.
 */
#include "tests/support/msgbase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

void put16(std::string* s, size_t at, uint16_t v) {
  // A field that does not fit is left out whole: offset 68 in a 69-byte body writes nothing, not
  // half a word.
  if (at + 2 > s->size()) return;
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Day 0. Counting from here, 1 January 1900 is day 2 and 1 March 1900 is day 61.
constexpr std::chrono::sys_days k_day_zero =
    std::chrono::sys_days{std::chrono::year{1899} / std::chrono::December / std::chrono::day{30}};

}  // namespace

std::string msg_body(const msg_fields& f) {
  std::string b(f.length, f.fill);
  put16(&b, 0, static_cast<uint16_t>(f.folder));
  put16(&b, 2, static_cast<uint16_t>(f.number));
  put16(&b, 4, f.day);
  put16(&b, 6, f.time);
  // The subject starts at 8, so one of 59 characters puts its closing zero at 67, just before this
  // word. From 60 on it would reach offset 68, and the count is left out.
  if (f.subject.size() < 60) put16(&b, 68, f.replies);
  // The bound is <= so that one step past the subject writes the closing zero; a short body cuts
  // off both.
  for (size_t i = 0; i <= f.subject.size() && 8 + i < b.size(); ++i)
    b[8 + i] = i < f.subject.size() ? f.subject[i] : '\0';
  return b;
}

int32_t MsgBase::add(const msg_fields& f) {
  return add_raw(f.length, msg_body(f));
}

int32_t MsgBase::add_raw(uint16_t length_word, const std::string& body) {
  // Taken before anything is appended, so the offset points at the length word. With default
  // fields the first record is at 0 and the second at 72.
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
  // The sum covers bytes 0 to 23 and stops short of the parity word at 24. The block must hold at
  // least 24 bytes.
  for (size_t i = 0; i < 24; i += 2)
    p ^= static_cast<uint16_t>(static_cast<uint8_t>(block[i]) |
                               (static_cast<uint8_t>(block[i + 1]) << 8));
  return p;
}

std::string empty_index(int16_t blksize) {
  // At least 26 bytes, so that the parity word at 24 fits even when the block size written is
  // smaller.
  std::string b(static_cast<size_t>(blksize < 26 ? 26 : blksize), '\0');
  put16(&b, 0, static_cast<uint16_t>(blksize));
  // Must follow the block size, which the parity covers. As the other words are zero, the parity
  // equals the block size: 512 gives 512.
  put16(&b, 24, control_parity(b));
  return b;
}

run_result run_program(const std::string& binary, const std::string& dir,
                       const std::vector<std::string>& args) {
  // exec puts the program in the shell's place, so pclose reports the program's own end and a
  // death by signal gives -1. Standard error is not captured.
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

spawn_result run_spawned(const std::vector<std::string>& argv, const spawn_options& opt) {
  spawn_result r;
  // Everything the child needs is made before the fork: it may only call what is safe there.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The whole input sits in a memory file before the child starts, so the parent never has to feed
  // a pipe while it reads the output.
  int in = ::memfd_create("stdin", MFD_CLOEXEC);
  if (in < 0) return r;
  // A write may take only part of the data, so the loop goes on from where it stopped. The offset
  // is then rewound, since the child shares it and would otherwise read from the end.
  for (size_t at = 0; at < opt.input.size();) {
    ssize_t n = ::write(in, opt.input.data() + at, opt.input.size() - at);
    if (n <= 0) {
      ::close(in);
      return r;
    }
    at += static_cast<size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  // Close-on-exec drops the original descriptors in the program; the dup2 copies on 0, 1 and 2
  // lack that flag and stay open.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in);
    return r;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in);
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(opt.dir.c_str()) != 0) ::_exit(127);
    // Opened after chdir, so a relative out_file is looked up in opt.dir, as is a relative program
    // path. Without O_CREAT the file must already exist.
    int to = opt.out_file.empty() ? out[1] : ::open(opt.out_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    // Comes after the dup2 calls, which would otherwise open these descriptors again.
    for (int fd : opt.closed) ::close(fd);
    // Set in the child, so the test process keeps its own limit.
    const auto most_bytes = static_cast<rlim_t>(opt.file_size_limit);
    struct rlimit most = {most_bytes, most_bytes};
    ::setrlimit(RLIMIT_FSIZE, &most);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  struct timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_pipes = 2;
  // Runs until both pipes reach their end. That needs the parent's write ends closed above, or the
  // reads would never see it.
  while (open_pipes > 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // With a limit of 10 seconds, left is -200 at 10.2 seconds: the program is killed once, and
    // polling goes on in steps of at most a second to collect its last output, until left falls
    // below -5000, past 15 seconds.
    const int64_t left = int64_t{opt.timeout_seconds} * 1000 - ms;
    if (left <= 0 && !r.timed_out) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    if (left < -5000) break;  // something the program started still holds its pipes
    int ready = ::poll(fds, 2, r.timed_out ? 1000 : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive without POLLIN, so it is read as well; the read then returns 0 and
      // closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, and the check above skips it.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program killed at the timeout did not exit, so it gives -1 here and is told apart by
  // timed_out.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int32_t today_daynum() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The local date, not UTC, so the day changes at local midnight.
  localtime_r(&now, &tm);
  std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                  std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                  std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return static_cast<int32_t>((std::chrono::sys_days{ymd} - k_day_zero).count());
}

std::string daynum_mdy(int32_t daynum) {
  // The reverse of the count in today_daynum: 61 gives 03/01/1900.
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
  // The directory iterator promises no order, so sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_help(const std::string& out) {
  if (out.rfind(kBanner + kUsage, 0) != 0) return false;
  // Only the text after the usage line is checked below, as that line is itself 82 columns wide.
  const std::string rest = out.substr(kBanner.size() + kUsage.size());
  for (const char* option :
       {"--check", "--dry-run", "--policy FILE", "--max N", "--min N", "--quiet", "--summary",
        "--log FILE", "--escape", "--charset NAME", "--why", "--folders", "--no-prev", "--undo",
        "--wait SECONDS", "--version"}) {
    // The spaces on both sides keep an option from matching inside a longer word, and the second
    // search rejects one named twice.
    const std::string at = std::string(" ") + option + " ";
    const size_t first = rest.find(at);
    if (first == std::string::npos || rest.find(at, first + 1) != std::string::npos) return false;
  }
  // The length leaves out the newline: 80 characters pass, 81 fail.
  for (size_t from = 0, end; (end = rest.find('\n', from)) != std::string::npos; from = end + 1)
    if (end - from > 80) return false;
  return rest.find("Exit status: 0 ") != std::string::npos &&
         rest.find(" 75 ") != std::string::npos && rest.back() == '\n';
}
