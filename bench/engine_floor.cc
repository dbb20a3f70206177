// The floor of the purge, as an engine: only the work that no purge of this index can avoid, on
// the tollack index file itself. One read of the control record, one read per leaf in the order
// of the leaf chain (firstleaf, then the right links), one read per record of msgbase.dat for
// each entry, the dead entries taken out of the leaf in memory, one write per changed leaf in
// place, one fsync. No branch is touched, nothing is rebalanced or merged, no report is printed
// and the control record is left as it was, so the file it leaves is no valid tree: only its
// leaf chain is read back. Records are read by pread, or from a mapping of msgbase.dat, as the
// purge reads them where the system can map the file.
//
// Leaf block (little-endian): s32 lowpath (-1), s32 left, s32 right, s16 count, u16 keystart,
// then count entries of u16 keyoff, s16 keylen, s32 item; key texts back to back in entry
// order from keystart to the end of the block, adjacent equal keys sharing one text.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "msgbase/record.h"
#include "platform/endian.h"

namespace {

constexpr size_t floor_header = 16;
constexpr size_t floor_entry = 8;
constexpr size_t floor_record_read = 2 + 70;  // length word and the fields the check examines

// msgbase.dat as the floor reads it: by descriptor, or mapped whole when map is set.
struct floor_data {
  int fd = -1;
  const uint8_t* map = nullptr;
  size_t size = 0;
};

// A thread is dead when its record's day is set and before the cutoff's; the fields past the
// bytes read or past the body count as 0, and a body longer than the check examines is kept.
bool floor_dead(const floor_data& data, int32_t item, uint16_t cutoff_day) {
  uint8_t pread_rec[floor_record_read];
  const uint8_t* rec = pread_rec;
  ssize_t got = -1;
  if (item >= 0 && data.map) {
    size_t at = static_cast<size_t>(item);
    got = at < data.size ? static_cast<ssize_t>(std::min(data.size - at, floor_record_read)) : 0;
    rec = data.map + at;
  } else if (item >= 0) {
    got = pread(data.fd, pread_rec, sizeof pread_rec, item);
  }
  if (got < 2) return false;
  uint16_t length = le_get16(rec);
  if (length > MSG_BODY_MAX) return false;
  size_t body = std::min(static_cast<size_t>(length), static_cast<size_t>(got) - 2);
  uint8_t day[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i)
    if (4 + i < body) day[i] = rec[2 + 4 + i];
  uint16_t daynum = le_get16(day);
  return daynum != 0 && daynum < cutoff_day;
}

// One leaf read from the file, checked enough to be walked safely.
struct floor_leaf {
  int32_t right = 0;
  int16_t count = 0;
};

bool floor_parse(const uint8_t* blk, size_t blksize, floor_leaf* leaf) {
  if (le_get32s(blk) != -1) return false;
  leaf->right = le_get32s(blk + 8);
  leaf->count = le_get16s(blk + 12);
  if (leaf->count < 0 || floor_header + floor_entry * static_cast<size_t>(leaf->count) > blksize)
    return false;
  for (int16_t i = 0; i < leaf->count; ++i) {
    const uint8_t* e = blk + floor_header + floor_entry * static_cast<size_t>(i);
    int16_t keylen = le_get16s(e + 2);
    if (keylen < 0 || static_cast<size_t>(le_get16(e)) + static_cast<size_t>(keylen) > blksize)
      return false;
  }
  return true;
}

// Writes into out the leaf holding the kept entries of blk, texts packed at the end of the block
// in entry order; kept neighbours that shared a text share it still.
void floor_rebuild(const uint8_t* blk, size_t blksize, const std::vector<int16_t>& kept,
                   uint8_t* out) {
  auto entry = [&](int16_t i) { return blk + floor_header + floor_entry * static_cast<size_t>(i); };
  auto shares = [&](size_t k) {
    return k > 0 && le_get16s(entry(kept[k]) + 2) > 0 &&
           std::memcmp(entry(kept[k]), entry(kept[k - 1]), 4) == 0;
  };
  size_t text = 0;
  for (size_t k = 0; k < kept.size(); ++k)
    if (!shares(k)) text += static_cast<size_t>(le_get16s(entry(kept[k]) + 2));
  std::memset(out, 0, blksize);
  std::memcpy(out, blk, 12);  // lowpath, left, right
  le_put16(out + 12, static_cast<uint16_t>(kept.size()));
  size_t at = blksize - text;
  le_put16(out + 14, static_cast<uint16_t>(at));
  uint16_t keyoff = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const uint8_t* e = entry(kept[k]);
    uint8_t* o = out + floor_header + floor_entry * k;
    if (!shares(k)) {  // an empty key takes the offset of the text after it
      size_t len = static_cast<size_t>(le_get16s(e + 2));
      std::memcpy(out + at, blk + le_get16(e), len);
      keyoff = static_cast<uint16_t>(at);
      at += len;
    }
    le_put16(o, keyoff);
    std::memcpy(o + 2, e + 2, 6);  // keylen, item
  }
}

// The leaf chain's pairs, calling each(key, keylen, item); false when the file is not walkable.
template <typename Each>
bool floor_walk_file(int fd, Each each) {
  uint8_t control[26];
  if (pread(fd, control, sizeof control, 0) != static_cast<ssize_t>(sizeof control)) return false;
  size_t blksize = le_get16(control);
  int32_t leafno = le_get32s(control + 10);
  struct stat st {};
  if (blksize < sizeof control || fstat(fd, &st) != 0) return false;
  std::vector<uint8_t> blk(blksize);
  for (off_t guard = st.st_size / static_cast<off_t>(blksize); leafno != 0; --guard) {
    off_t at = static_cast<off_t>(leafno) * static_cast<off_t>(blksize);
    floor_leaf leaf;
    if (guard <= 0 || leafno < 0 ||
        pread(fd, blk.data(), blksize, at) != static_cast<ssize_t>(blksize) ||
        !floor_parse(blk.data(), blksize, &leaf))
      return false;
    if (!each(blk.data(), blksize, leaf, at)) return false;
    leafno = leaf.right;
  }
  return true;
}

class floor_bench final : public bench_engine {
 public:
  floor_bench(const char* name, const char* label, bool mapped)
      : name_(name), label_(label), mapped_(mapped) {}
  const char* name() const override { return name_; }
  const char* label() const override { return label_; }
  const char* store() const override { return "tollack"; }
  bool reports() const override { return false; }
  bool atomic() const override { return false; }  // changes leaves in place
  const char* program() const override { return "bench_floor"; }

  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    return bench_cb_engine()->load(path, pairs);
  }

  int64_t purge(const std::string&, plat_stream*, const date_rec*) override { return -1; }

  int64_t purge_file(const std::string& path, const std::string& data,
                     const date_rec* cutoff) override {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    floor_data d;
    d.fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool mapped = false;
    if (mapped_ && d.fd >= 0 && fstat(d.fd, &st) == 0 && st.st_size > 0) {
      d.size = static_cast<size_t>(st.st_size);
      void* m = mmap(nullptr, d.size, PROT_READ, MAP_SHARED, d.fd, 0);
      if (m != MAP_FAILED) d.map = static_cast<const uint8_t*>(m);
      mapped = d.map != nullptr;
    }
    int64_t deleted = 0;
    std::vector<int16_t> kept;
    std::vector<uint8_t> out;
    bool ok = fd >= 0 && d.fd >= 0 && mapped == mapped_ &&
              floor_walk_file(
                  fd,
                  [&](const uint8_t* blk, size_t blksize, const floor_leaf& leaf, off_t at) {
                    kept.clear();
                    for (int16_t i = 0; i < leaf.count; ++i) {
                      const uint8_t* e = blk + floor_header + floor_entry * static_cast<size_t>(i);
                      if (!floor_dead(d, le_get32s(e + 4), cutoff->daynum)) kept.push_back(i);
                    }
                    if (kept.size() == static_cast<size_t>(leaf.count)) return true;
                    deleted += leaf.count - static_cast<int64_t>(kept.size());
                    out.resize(blksize);
                    floor_rebuild(blk, blksize, kept, out.data());
                    return pwrite(fd, out.data(), blksize, at) == static_cast<ssize_t>(blksize);
                  }) &&
              fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (d.map) munmap(const_cast<uint8_t*>(d.map), d.size);
    if (d.fd >= 0) close(d.fd);
    return ok ? deleted : -1;
  }

  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    bool ok = floor_walk_file(fd, [&](const uint8_t* blk, size_t, const floor_leaf& leaf, off_t) {
      for (int16_t i = 0; i < leaf.count; ++i) {
        const uint8_t* e = blk + floor_header + floor_entry * static_cast<size_t>(i);
        out->push_back({std::string(reinterpret_cast<const char*>(blk + le_get16(e)),
                                    static_cast<size_t>(le_get16s(e + 2))),
                        le_get32s(e + 4)});
      }
      return true;
    });
    close(fd);
    return ok;
  }

 private:
  const char* name_;
  const char* label_;
  bool mapped_;
};

}  // namespace

bench_engine* bench_floor_engine(bool mapped) {
  static floor_bench by_pread("floor", "floor (pread)", false),
      by_map("floor-map", "floor (mapped data)", true);
  return mapped ? &by_map : &by_pread;
}
