// A sound index and any bytes as msgbase.dat: the whole purge run, in-process. Each run starts
// from the same index, laid down once by the tree builder; the clock is fixed. The run must end
// with status 0, the library stopped and no working copy left, the index must hold exactly the
// pairs that a judge of its own keeps, and the report must count the others.
//
// The judge reads the records from the input's bytes by the layout in msgbase/record.h alone,
// apart from the purge's reading and judging of them: the item is the record's byte offset;
// a record there is a 16-bit length and that many body bytes, those past the end of the file
// read as 0; the thread dies when its record's last-update day is not 0 and lies before the
// cutoff. A record that cannot be reached (a negative offset, no whole length word) or whose
// length passes MSG_BODY_MAX keeps its thread.
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/purge.h"
#include "fuzz/fuzz_common.h"
#include "index/cbtree.h"
#include "msgbase/record.h"
#include "platform/endian.h"
#include "tools/lib/treebuild.h"

// What one input did, and the first thing the run got wrong.
struct fuzz_purge_verdict {
  int status = -1;     // purge_main's
  int32_t dead = 0;    // pairs the judge removes
  int32_t alive = 0;   // pairs it keeps
  std::string broken;  // empty when the run did what the judge says
};

namespace {

struct fp_pair {
  std::string key;
  int32_t item;
};

// The fixed clock's day, 15 March 1994 (day 1 is 1 January 1900), and the age every run is
// given: threads last updated before the cutoff day go.
constexpr uint16_t kFpToday = 34408;
constexpr uint16_t kFpAge = 30;
constexpr uint16_t kFpCutoff = kFpToday - kFpAge;

std::string g_index;           // the bytes of the sound index every run starts from
std::vector<fp_pair> g_pairs;  // its pairs in key order
std::string g_out;             // standard output of the run
const char* const kFpWork = "msgbase.idx.tollack-tmp";

std::string fp_slurp(const char* name) {
  std::string out;
  FILE* f = std::fopen(name, "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void fp_capture(const char* text, size_t n, void* ctx) {
  static_cast<std::string*>(ctx)->append(text, n);
}

void fp_ignore_problem(void*, const char*) {}

// Whether the judge removes the pair whose item is item, from the bytes of msgbase.dat.
bool fp_dies(const uint8_t* data, size_t size, int32_t item) {
  if (item < 0) return false;
  const auto at = static_cast<size_t>(item);
  if (at + MSG_LENGTH_SIZE > size) return false;
  const uint16_t length = le_get16(data + at);
  if (length > MSG_BODY_MAX) return false;
  uint8_t day[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const size_t in_body = MSG_DAY_AT + i;
    const size_t in_file = at + MSG_LENGTH_SIZE + in_body;
    if (in_body < length && in_file < size) day[i] = data[in_file];
  }
  const uint16_t updated = le_get16(day);
  return updated != 0 && updated < kFpCutoff;
}

// Every pair of the index file in key order; false when it cannot be opened or walked whole
// (within most pairs), or when its check finds a problem. The library is started and stopped
// here.
bool fp_pairs_of(const char* name, size_t most, std::vector<fp_pair>* out) {
  if (cbinit(5, 512) != 1) return false;
  cb_handle* h = cbopen(name, nullptr);
  bool ok = h != nullptr;
  char key[512];
  int32_t item = 0;
  int16_t moved = 0, len = 0;
  while (ok && out->size() < most && (moved = cbnext(h, &item)) == 1) {
    ok = cbkey(h, key, sizeof key) == 1 && cbkeylen(h, &len) == 1 && len >= 0 &&
         static_cast<size_t>(len) <= sizeof key;
    if (ok) out->push_back({std::string(key, static_cast<size_t>(len)), item});
  }
  ok = ok && moved == CB_CURSOR_END && cbcheck(h, fp_ignore_problem, nullptr) == 0;
  if (h) ok = cbclose(h) == 1 && ok;
  return cbexit() == 1 && ok;
}

}  // namespace

// Items of the index: the offsets of the seed records (make_corpus writes records of 72
// bytes) and a spread of other offsets, a few beyond any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workdir();
  std::vector<tb_pair> pairs;
  for (int32_t i = 0; i < 64; ++i) pairs.push_back({"thread" + std::to_string(1000 + i), i * 72});
  for (int32_t i = 0; i < 96; ++i) pairs.push_back({"odd" + std::to_string(i), i * 53 + 1});
  pairs.push_back({"far", 1 << 20});
  pairs.push_back({"negative", -1});
  tb_options opt;
  opt.max_entries = 6;  // a tree of several levels, so that deletions join and lower it
  std::string error;
  fuzz_require(tb_build("seed.idx", pairs, opt, &error) >= 0, "tree builder failed");
  g_index = fp_slurp("seed.idx");
  fuzz_require(!g_index.empty(), "seed index unreadable");
  g_pairs.clear();
  fuzz_require(
      fp_pairs_of("seed.idx", pairs.size() + 1, &g_pairs) && g_pairs.size() == pairs.size(),
      "seed index cannot be walked whole");
  const plat_time t{12, 0, 0, 0};
  const plat_date d{1994, 3, 15, 2};
  plat_set_clock(&t, &d);
  plat_set_output(fp_capture, &g_out);
  return 0;
}

fuzz_purge_verdict fuzz_purge_check(const uint8_t* data, size_t size) {
  fuzz_purge_verdict v;
  fuzz_workdir();
  fuzz_write("msgbase.idx", reinterpret_cast<const uint8_t*>(g_index.data()), g_index.size());
  fuzz_write("msgbase.dat", data, size);
  g_out.clear();
  char arg0[] = "tollack", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  v.status = purge_main(2, argv);
  std::vector<fp_pair> want;
  for (const fp_pair& p : g_pairs) {
    if (fp_dies(data, size, p.item)) {
      ++v.dead;
    } else {
      ++v.alive;
      want.push_back(p);
    }
  }
  if (v.status != 0) {
    v.broken = "purge run of a sound index ended with status " + std::to_string(v.status);
    return v;
  }
  if (access(kFpWork, F_OK) == 0) {
    v.broken = "the run left its working copy";
    return v;
  }
  std::vector<fp_pair> got;
  if (!fp_pairs_of("msgbase.idx", g_pairs.size() + 1, &got)) {
    v.broken = "the purged index cannot be opened, walked whole and checked clean";
    return v;
  }
  auto shown = [](const std::vector<fp_pair>& pairs, size_t i) {
    return i < pairs.size() ? pairs[i].key + " (item " + std::to_string(pairs[i].item) + ")"
                            : "nothing";
  };
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    if (i < got.size() && i < want.size() && got[i].key == want[i].key &&
        got[i].item == want[i].item)
      continue;
    v.broken = "survivor " + std::to_string(i) + " is " + shown(got, i) + ", the judge's " +
               shown(want, i);
    return v;
  }
  const std::string total = "Deleted " + std::to_string(v.dead) + " messages total...\n";
  if (g_out.size() < total.size() ||
      g_out.compare(g_out.size() - total.size(), total.size(), total))
    v.broken = "the report does not end with \"" + total.substr(0, total.size() - 1) + "\"";
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_purge_verdict v = fuzz_purge_check(data, size);
  fuzz_require(v.broken.empty(), v.broken.c_str());
  return 0;
}
