// Soak: long randomized runs of insertions and deletions across block sizes and pool sizes, each
// call's result checked against an in-memory model, the pairs and the structure verified at
// intervals, the file closed and reopened at the end of each run. The default run is short;
// TOLLACK_SOAK=N runs N operations in all (TOLLACK_LONG=1: two hundred thousand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "index/cb_internal.h"
#include "tests/support/testenv.h"
#include "tools/lib/treebuild.h"

namespace {

struct pair_t {
  std::string key;
  int32_t item;
};

// Pair order of the default comparison: the model holds at most one pair of each class.
struct pair_less {
  bool operator()(const pair_t& a, const pair_t& b) const {
    const int16_t c = cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                                 static_cast<int16_t>(b.key.size()));
    return c != 0 ? c < 0 : a.item < b.item;
  }
};
using model_t = std::set<pair_t, pair_less>;

bool same_key(const pair_t& a, const pair_t& b) {
  return cb_compare(a.key.data(), static_cast<int16_t>(a.key.size()), b.key.data(),
                    static_cast<int16_t>(b.key.size())) == 0;
}

struct rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string show(const pair_t& p) {
  std::string out = "\"";
  for (unsigned char ch : p.key) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ch >= 0x20 && ch < 0x7f && ch != '\\' ? "%c" : "\\x%02x", ch);
    out += hex;
  }
  return out + "\"/" + std::to_string(p.item);
}

void record_problem(void* ctx, const char* text) {
  auto* out = static_cast<std::string*>(ctx);
  if (out->size() < 2000) *out += std::string(text) + "\n";
}

// "" when the file behind the handle holds exactly the model's pairs and is sound.
std::string verify(cb_handle* h, const model_t& model) {
  std::string problems;
  if (cbcheck(h, record_problem, &problems) != 0) return "verifier: " + problems;
  // A fresh cursor walk; the handle's own cursor is left where the run put it.
  cb_handle* w = cbopen(h->index->name, nullptr);
  if (!w) return "second handle refused";
  auto it = model.begin();
  int32_t item = 0;
  char key[4096];
  int16_t len = 0;
  std::string why;
  size_t n = 0;
  while (why.empty() && cbnext(w, &item) == 1) {
    if (cbkey(w, key, sizeof key) != 1 || cbkeylen(w, &len) != 1)
      why = "key unreadable";
    else if (it == model.end())
      why = "pair beyond the model's last";
    else if (it->key != std::string(key, static_cast<size_t>(len)) || it->item != item)
      why = "pair " + std::to_string(n) + " differs from the model";
    else
      ++it, ++n;
  }
  if (why.empty() && it != model.end())
    why =
        "walk ended after " + std::to_string(n) + " of " + std::to_string(model.size()) + " pairs";
  cbclose(w);
  return why;
}

struct soak_config {
  int16_t blksize;
  int16_t buffers;
};

// One run of `ops` operations on a fresh file; "" or the first fault, with the step.
std::string soak_run(const std::string& path, const soak_config& c, uint64_t seed, int64_t ops,
                     int64_t verify_every) {
  std::string error;
  if (tb_empty(path, c.blksize, &error) < 0) return error;
  if (cbinit(c.buffers, c.blksize) != 1) return "cbinit";
  cb_handle* h = cbopen(path.c_str(), nullptr);
  if (!h) return "cbopen";
  rng r{seed};
  model_t model;
  const int maxkey = c.blksize - 28;
  const size_t targets[] = {40, 1500, 0, 400, 3000, 10};
  const int64_t phase = std::max<int64_t>(150, ops / 12);
  std::string why;
  for (int64_t step = 1; step <= ops && why.empty(); ++step) {
    const size_t target = targets[static_cast<size_t>(step / phase) % std::size(targets)];
    const bool grow = model.empty() || r.below(100) < (model.size() < target ? 62u : 38u);
    if (grow) {
      const uint32_t kn = r.below(5000);
      std::string key = std::to_string(kn);
      const uint32_t shape = r.below(100);
      const size_t len = shape == 0   ? static_cast<size_t>(maxkey)
                         : shape < 10 ? 0
                                      : 1 + kn % std::min(48, maxkey);
      key.resize(len, static_cast<char>(kn % 2 ? 'A' + kn % 26 : 'a' + kn % 26));
      if (!key.empty() && r.below(4) == 0) key[0] = static_cast<char>(key[0] ^ 0x20);  // case
      const pair_t p{key, static_cast<int32_t>(r.below(3)) - 1};
      const int16_t dups = static_cast<int16_t>(r.below(4) != 0);
      bool key_there = false;
      for (auto it = model.lower_bound({p.key, INT32_MIN}); it != model.end() && same_key(*it, p);
           ++it)
        key_there = true;
      const bool pair_there = model.count(p) > 0;
      const int16_t got =
          cbinsert(h, p.key.data(), static_cast<int16_t>(p.key.size()), p.item, dups);
      if (!pair_there && (dups || !key_there)) {
        if (got != 1)
          why = "insert refused, error " + std::to_string(cb_error);
        else
          model.insert(p);
      } else if (!pair_there && got == 1) {
        // dups 0 looks for an equal key in the receiving leaf only; one in another leaf stays.
        model.insert(p);
      } else if (got != -1 || cb_error != (pair_there ? CB_ERR_DUP_PAIR : CB_ERR_DUP_KEY)) {
        why =
            "duplicate insert gave " + std::to_string(got) + ", error " + std::to_string(cb_error);
      }
    } else if (r.below(20) == 0) {
      const pair_t p{"absent" + std::to_string(r.below(100)), 7};
      const int16_t got = cbdelete(h, p.key.data(), static_cast<int16_t>(p.key.size()), p.item);
      if (got != -1 || (cb_error != CB_ERR_KEY_NOT_FOUND && cb_error != CB_ERR_EMPTY))
        why = "missing delete gave " + std::to_string(got) + ", error " + std::to_string(cb_error);
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(r.below(static_cast<uint32_t>(model.size()))));
      const int16_t got =
          cbdelete(h, it->key.data(), static_cast<int16_t>(it->key.size()), it->item);
      if (got != 1)
        why = "delete of " + show(*it) + " refused, error " + std::to_string(cb_error);
      else
        model.erase(it);
    }
    if (why.empty() && step % verify_every == 0) why = verify(h, model);
    if (!why.empty()) why = "step " + std::to_string(step) + ": " + why;
  }
  if (!why.empty()) {  // keep the file as the fault left it, for shrinking
    cbflush(h);
    const std::string kept =
        (std::filesystem::temp_directory_path() / "tollack-soak-failed.idx").string();
    write_file(kept, read_file(path));
    why += " (index kept in " + kept + ")";
  }
  if (cbclose(h) != 1 && why.empty()) why = "cbclose";
  if (cbexit() != 1 && why.empty()) why = "cbexit";
  if (!why.empty()) return why;
  if (cbinit(c.buffers, c.blksize) != 1) return "cbinit again";
  h = cbopen(path.c_str(), nullptr);
  if (!h) return "reopen";
  why = verify(h, model);
  cbclose(h);
  cbexit();
  return why.empty() ? "" : "after reopening: " + why;
}

int64_t soak_ops() {
  const char* v = std::getenv("TOLLACK_SOAK");
  if (v && *v) return std::strtoll(v, nullptr, 10);
  return long_tests() ? 200000 : 3600;
}

TEST(Soak, MixedOperationsAcrossBlockSizes) {
  const soak_config configs[] = {{256, 4}, {512, 5}, {1024, 6}, {4096, 8}, {256, 12}, {512, 4}};
  const int64_t total = soak_ops();
  const int64_t each = std::max<int64_t>(1, total / static_cast<int64_t>(std::size(configs)));
  // Verifying after every step in the short run; at intervals in a long one.
  const int64_t verify_every = total <= 20000 ? 1 : 1000;
  TempDir dir;
  int64_t done = 0;
  for (size_t i = 0; i < std::size(configs); ++i) {
    const soak_config& c = configs[i];
    const std::string why = soak_run(dir.file("soak.idx"), c, 1000 + i, each, verify_every);
    ASSERT_EQ(why, "") << "block size " << c.blksize << ", " << c.buffers << " buffers, seed "
                       << 1000 + i;
    done += each;
  }
  std::printf("soak: %lld operations across %zu block/pool sizes, all checked\n",
              static_cast<long long>(done), std::size(configs));
}

}  // namespace
