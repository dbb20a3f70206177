// Message bases for the benchmark: msgbase.dat records with realistic thread keys, and the
// helpers every engine shares.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench/bench.h"
#include "platform/endian.h"

namespace {

// Syllables that make up thread titles; mixed case so that the folded order matters.
const char* const bench_words[] = {
    "sysop", "Modem", "net",    "mail",  "File",  "echo",  "BBS",   "door",  "game",   "Zmodem",
    "node",  "ansi",  "Chat",   "help",  "trade", "sale",  "Amiga", "dos",   "Win",    "fido",
    "Baud",  "line",  "upload", "Ratio", "news",  "Tech",  "talk",  "music", "Movie",  "sport",
    "car",   "Radio", "ham",    "pc",    "Mac",   "atari", "c64",   "Code",  "pascal", "asm",
    "Basic", "unix",  "linux",  "Doom",  "quake", "mud",   "Trek",  "wars",  "art",    "Poem",
    "story", "joke",  "Food",   "beer",  "wine",  "Local", "event", "meet",  "party",  "Q&A",
    "new",   "old",   "re:",    "fwd",   "Bug",   "fix",   "v2",
};
constexpr size_t bench_word_count = sizeof bench_words / sizeof bench_words[0];

// Joins random words with a space or, one time in three, an underscore until the target is
// reached, then cuts the title to exactly that length, so the last word may be clipped.
std::string bench_make_key(std::mt19937& rng) {
  size_t target = 8 + rng() % 23;  // 8 to 30 bytes
  std::string key;
  while (key.size() < target) {
    if (!key.empty()) key += (rng() % 3 == 0) ? '_' : ' ';
    key += bench_words[rng() % bench_word_count];
  }
  key.resize(target);
  return key;
}

}  // namespace

// Folding goes to lower case, and that choice is part of the order: "_" (95) sorts before "a" (97)
// but would sort after "A" (65). Bytes compare unsigned, so those above 127 follow ASCII.
int bench_key_compare(const char* a, size_t lena, const char* b, size_t lenb) {
  size_t n = std::min(lena, lenb);
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return lena == lenb ? 0 : (lena < lenb ? -1 : 1);
}

// The item breaks ties between threads sharing a title; record offsets are distinct, so the sorted
// order of a generated base is fully determined although std::sort is not stable.
bool bench_pair_less(const bench_pair& a, const bench_pair& b) {
  int c = bench_key_compare(a.key.data(), a.key.size(), b.key.data(), b.key.size());
  return c != 0 ? c < 0 : a.item < b.item;
}

date_rec bench_cutoff() {
  date_rec cutoff{};
  date_now(&cutoff);
  // The floor engine treats a day as dead only when it is below this number, so a thread dated
  // exactly 90 days ago is kept.
  cutoff.daynum = static_cast<uint16_t>(cutoff.daynum - 90);
  date_unpack(&cutoff);
  return cutoff;
}

bench_base bench_generate(const std::string& dir, int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  date_rec today{};
  date_now(&today);
  // The oldest day generated is today minus 91 minus 2999, that is 3090 days back. This bound
  // keeps the 16-bit subtraction from wrapping and from yielding 0, which stands for no date.
  if (today.daynum < 5000) bench_die("today's date lies outside the calendar");

  std::string path = dir + "/msgbase.dat";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) bench_die("cannot write " + path);
  bench_base base;
  base.pairs.reserve(static_cast<size_t>(n));
  std::vector<uint8_t> rec(2 + 400);
  int64_t offset = 0;
  for (int32_t i = 0; i < n; ++i) {
    bench_pair p;
    // About 3 in 100 threads take the title of an earlier thread.
    if (i > 0 && rng() % 100 < 3)
      p.key = base.pairs[rng() % base.pairs.size()].key;
    else
      p.key = bench_make_key(rng);
    // The offset points at the length word, not the body. The narrowing is sound because the size
    // check below ends the run before an offset past INT32_MAX could be used.
    p.item = static_cast<int32_t>(offset);

    // Gives 72 to 251, not counting the length word: enough for the fixed fields, which end at
    // body byte 69, and well within the 400-byte buffer.
    uint16_t length = static_cast<uint16_t>(72 + rng() % 180);
    std::fill(rec.begin(), rec.end(), uint8_t{0});
    uint8_t* body = rec.data() + 2;
    le_put16(rec.data(), length);
    le_put16(body, static_cast<uint16_t>(rng() % 40));
    le_put16(body + 2, static_cast<uint16_t>(1 + i % 30000));
    bool dead = rng() % 2 == 0;
    // Live threads are 0 to 89 days old, or about one in 100 keeps day 0 and survives as undated;
    // dead ones are at least 91. Nothing lands on the cutoff itself, so a run that passes one
    // midnight still agrees with the survivors list.
    uint16_t day = 0;
    if (dead)
      day = static_cast<uint16_t>(today.daynum - 91 - rng() % 3000);
    else if (rng() % 100 != 0)
      day = static_cast<uint16_t>(today.daynum - rng() % 90);
    le_put16(body + 4, day);
    le_put16(body + 6, static_cast<uint16_t>((rng() % 24) * 128 + rng() % 60));
    std::string subject = p.key.substr(0, std::min<size_t>(p.key.size(), 59));
    std::memcpy(body + 8, subject.data(), subject.size());
    le_put16(body + 68, static_cast<uint16_t>(rng() % 200));
    for (uint16_t k = 70; k < length; ++k) body[k] = static_cast<uint8_t>('a' + rng() % 26);
    if (std::fwrite(rec.data(), 1, 2u + length, f) != 2u + length) bench_die("short write");
    offset += 2 + length;
    if (offset > INT32_MAX) bench_die("msgbase.dat grew past 2 GB");
    // Must copy the pair before the next line moves it away.
    if (!dead) base.survivors.push_back(p);
    base.pairs.push_back(std::move(p));
  }
  // Buffered data may only reach the file here, so a full disk can show up as a failed close.
  if (std::fclose(f) != 0) bench_die("cannot write " + path);
  std::sort(base.pairs.begin(), base.pairs.end(), bench_pair_less);
  std::sort(base.survivors.begin(), base.survivors.end(), bench_pair_less);
  return base;
}

int64_t bench_engine::purge_file(const std::string& path, const std::string& data,
                                 const date_rec* cutoff) {
  plat_stream* s = plat_stream_open(data.c_str());
  if (!s) return -1;
  int64_t deleted = purge(path, s, cutoff);
  plat_stream_close(s);
  return deleted;
}

double bench_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool bench_copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  static char buf[1 << 16];
  bool ok = true;
  // A read of 0 bytes is the end of the file and leaves ok true; a negative count fails the copy.
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the rest is sent from where it stopped.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      ok = w > 0;
      done += w;
    }
  }
  close(in);
  if (fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  // The new name is durable only once its directory is synced too: "run/a.dat" syncs "run", a bare
  // "a.dat" syncs ".".
  size_t slash = to.rfind('/');
  return ok && bench_sync_dir(slash == std::string::npos ? "." : to.substr(0, slash));
}

bool bench_sync_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when fsync failed.
  return close(fd) == 0 && ok;
}

bool bench_sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool bench_engine::place(const std::string& orig, const std::string& path) {
  return bench_copy_file(orig, path);
}

// The result is ignored, so removing a path that does not exist is no error.
void bench_remove(const std::string& path) {
  ::unlink(path.c_str());
}

void bench_die(const std::string& what) {
  std::fprintf(stderr, "tollack_bench: %s\n", what.c_str());
  std::exit(2);
}
