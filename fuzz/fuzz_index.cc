// Any bytes as msgbase.idx: open, walk every pair, verify, delete walked pairs, insert some new
// ones, verify again, close, and walk the file once more. A damaged file must give library errors,
// never a crash, a hang, a leak or a read out of bounds; the library must stop cleanly afterwards.
//
// A file whose first check finds nothing is sound, and then the library must keep its word: the
// walk shows every pair once in key order, every delete of a pair that is there succeeds, a
// delete of one that is not is refused, each insertion succeeds or is refused as the pairs
// already there decide, both checks are clean, and the file closed and opened again holds
// exactly the pairs of a model kept beside it. The model orders keys by its own folding of
// capitals, so that the library's order is checked, not borrowed.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "index/cbtree.h"
#include "platform/endian.h"

// What one input did, and the first promise of the library it broke.
struct fuzz_index_verdict {
  bool opened = false;  // cbopen took the file
  bool sound = false;   // the first check found nothing: the model applies
  int32_t walked = 0;   // pairs the first walk showed
  int32_t deleted = 0;  // deletions that succeeded
  int32_t inserted = 0;
  std::string broken;  // empty while every promise held
};

namespace {

struct fi_pair {
  std::string key;
  int32_t item;
};

// Keys byte by byte as unsigned values, 'A'-'Z' read as 'a'-'z', a key before every longer key
// that begins with it.
int fi_keycmp(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto fold = [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 'A' && u <= 'Z' ? u + 32 : u;
    };
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int fi_paircmp(const fi_pair& a, const fi_pair& b) {
  const int k = fi_keycmp(a.key, b.key);
  if (k != 0) return k;
  return a.item == b.item ? 0 : (a.item < b.item ? -1 : 1);
}

// The pairs the file must hold, in the tree's order.
struct fi_model {
  std::vector<fi_pair> pairs;

  std::vector<fi_pair>::iterator find(const fi_pair& p) {
    auto at =
        std::lower_bound(pairs.begin(), pairs.end(), p,
                         [](const fi_pair& a, const fi_pair& b) { return fi_paircmp(a, b) < 0; });
    return at != pairs.end() && fi_paircmp(*at, p) == 0 ? at : pairs.end();
  }
  bool has_key(const std::string& key) const {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const fi_pair& p) { return fi_keycmp(p.key, key) == 0; });
  }
  void add(const fi_pair& p) {
    pairs.insert(
        std::upper_bound(pairs.begin(), pairs.end(), p,
                         [](const fi_pair& a, const fi_pair& b) { return fi_paircmp(a, b) < 0; }),
        p);
  }
};

void fi_ignore_problem(void*, const char*) {}

// Every pair from the cursor's position on, at most most of them; false when a step failed
// otherwise than by reaching the end, when a key could not be read, or at the limit.
bool fi_walk(cb_handle* h, size_t most, std::vector<fi_pair>* out) {
  std::vector<char> key(4096);
  int32_t item = 0;
  bool whole = true;
  int16_t moved = 0;
  while (out->size() < most && (moved = cbnext(h, &item)) == 1) {
    int16_t len = 0;
    if (cbkey(h, key.data(), static_cast<int16_t>(key.size())) == 1 && cbkeylen(h, &len) == 1 &&
        len >= 0 && static_cast<size_t>(len) <= key.size())
      out->push_back({std::string(key.data(), static_cast<size_t>(len)), item});
    else
      whole = false;
  }
  return whole && moved == CB_CURSOR_END;
}

std::string fi_show(const fi_pair& p) {
  std::string out = "\"";
  for (char c : p.key) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out + "\"/" + std::to_string(p.item);
}

// The pairs of the walk against the model: "" or the first difference.
std::string fi_compare(const std::vector<fi_pair>& walk, const fi_model& m) {
  for (size_t i = 0; i < walk.size() || i < m.pairs.size(); ++i) {
    if (i >= walk.size()) return "the walk ends before the model's " + fi_show(m.pairs[i]);
    if (i >= m.pairs.size()) return "the walk shows " + fi_show(walk[i]) + " past the model's end";
    if (fi_paircmp(walk[i], m.pairs[i]) != 0)
      return "pair " + std::to_string(i) + " is " + fi_show(walk[i]) + ", the model's " +
             fi_show(m.pairs[i]);
  }
  return "";
}

int16_t fi_len(const std::string& s) {
  return static_cast<int16_t>(s.size());
}

// The changes of one run on an open file; the checks of a sound one.
void fi_change(cb_handle* h, const uint8_t* data, size_t size, const std::vector<fi_pair>& walked,
               fuzz_index_verdict* v) {
  fi_model m;
  m.pairs = walked;
  auto fail = [&](const std::string& what) {
    if (v->broken.empty()) v->broken = what;
  };
  // A sound file keeps every third pair, so that the last walk shows old pairs beside new ones;
  // a damaged one loses every pair it showed, as many changes as it can be made to take.
  for (size_t j = 0; j < walked.size(); ++j) {
    const fi_pair& p = walked[j];
    if (v->sound && j % 3 == 2) continue;
    const int16_t r = cbdelete(h, p.key.data(), fi_len(p.key), p.item);
    if (r == 1) ++v->deleted;
    if (!v->sound) continue;
    if (r != 1)
      fail("delete of " + fi_show(p) + ", which the file holds, gave error " +
           std::to_string(cb_error));
    const auto at = m.find(p);
    if (at != m.pairs.end()) m.pairs.erase(at);
    if (cbdelete(h, p.key.data(), fi_len(p.key), p.item) != -1 ||
        (cb_error != CB_ERR_KEY_NOT_FOUND && cb_error != CB_ERR_EMPTY))
      fail("a second delete of " + fi_show(p) + " was not refused as missing");
  }
  // New pairs whose lengths and items come from the input's bytes, half of them refused when
  // their key is there already.
  const int32_t room = size >= 2 ? le_get16s(data + CB_CTL_BLKSIZE) - CB_KEY_OVERHEAD : 0;
  for (size_t i = 0; i < 24 && i < size; ++i) {
    const size_t len = data[size - 1 - i] % 120;
    std::string k(len, static_cast<char>('a' + i % 26));
    if (len > 0) k[len / 2] = static_cast<char>(data[i]);
    const fi_pair p{k, static_cast<int32_t>(data[i]) * 7};
    const auto dups = static_cast<int16_t>(i % 2);
    const int16_t r = cbinsert(h, k.data(), fi_len(k), p.item, dups);
    if (r == 1) ++v->inserted;
    if (!v->sound) continue;
    // A key too long for the file's blocks is refused by its length alone, the failure record
    // left as it was; otherwise the pairs there decide.
    const bool too_long = fi_len(k) > room;
    const int16_t refusal = too_long                     ? CB_ERR_NONE
                            : m.find(p) != m.pairs.end() ? CB_ERR_DUP_PAIR
                            : dups == 0 && m.has_key(k)  ? CB_ERR_DUP_KEY
                                                         : CB_ERR_NONE;
    const bool takes = !too_long && refusal == CB_ERR_NONE;
    if (takes && r != 1)
      fail("insert of " + fi_show(p) + " gave error " + std::to_string(cb_error));
    if (!takes && (r != -1 || (refusal != CB_ERR_NONE && cb_error != refusal)))
      fail("insert of " + fi_show(p) + " gave " + std::to_string(r) + ", error " +
           std::to_string(cb_error) + ", not its refusal");
    if (takes) m.add(p);
  }
  int32_t item = 0;
  for (int i = 0; i < 3 && cbnext(h, &item) == 1; ++i) {
  }
  const int32_t problems = cbcheck(h, fi_ignore_problem, nullptr);
  if (v->sound && problems != 0)
    fail("the check after the changes gave " + std::to_string(problems));
  const int16_t closed = cbclose(h);
  if (!v->sound) return;
  if (closed != 1) return fail("close after the changes failed");
  // What the handle changed must be in the file.
  cb_handle* again = cbopen("msgbase.idx", nullptr);
  if (!again) return fail("the changed file cannot be opened again");
  std::vector<fi_pair> walk;
  if (!fi_walk(again, m.pairs.size() + 1, &walk)) fail("the walk of the changed file broke off");
  const std::string differs = fi_compare(walk, m);
  if (!differs.empty()) fail("after the changes " + differs);
  if (cbcheck(again, fi_ignore_problem, nullptr) != 0) fail("the reopened file fails its check");
  if (cbclose(again) != 1) fail("close of the reopened file failed");
}

}  // namespace

fuzz_index_verdict fuzz_index_check(const uint8_t* data, size_t size) {
  fuzz_index_verdict v;
  fuzz_workdir();
  fuzz_write("msgbase.idx", data, size);
  if (cbinit(8, 2048) != 1) {
    v.broken = "cbinit refused: the previous run left the library started";
    return v;
  }
  cb_handle* h = cbopen("msgbase.idx", nullptr);
  if (!h) {
    if (cbexit() != 1 && cb_error != CB_ERR_NO_POOL)
      v.broken = "cbexit failed after a refused open";
    return v;
  }
  v.opened = true;
  // Every pair takes at least 8 bytes of a block, so a longer walk is a cycle in the file.
  std::vector<fi_pair> walked;
  const bool whole = fi_walk(h, size / 8 + 1, &walked);
  v.walked = static_cast<int32_t>(walked.size());
  v.sound = cbcheck(h, fi_ignore_problem, nullptr) == 0;
  if (v.sound && !whole) v.broken = "the walk of a sound file broke off";
  for (size_t i = 1; v.sound && i < walked.size(); ++i)
    if (fi_paircmp(walked[i - 1], walked[i]) >= 0 && v.broken.empty())
      v.broken = "the walk of a sound file shows " + fi_show(walked[i]) + " after " +
                 fi_show(walked[i - 1]);
  fi_change(h, data, size, walked, &v);
  if (cbexit() != 1 && v.broken.empty()) v.broken = "cbexit failed after cbclose";
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_index_verdict v = fuzz_index_check(data, size);
  fuzz_require(v.broken.empty(), v.broken.c_str());
  return 0;
}
