// dump, check and stats: commands that read an index and change nothing (check --data also
// reads the message records its items point at).
#include <cstdio>

#include "msgbase/check.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/lines.h"

// Runs the read-only commands on an index. Each one opens it with idx_open in read mode, gathers
// its results through the library, then calls idx_close and idx_finish in that order before
// turning the outcome into an exit status. idx_walk feeds idx_dump: it steps the handle's cursor
// to the end and passes each pair to a callback, returning 1, or -1 after reporting a failure.
// idx_check and idx_stats leave the traversal to the library and only word the findings.
int idx_walk(idx_file* f, const idx_pairfn& each) {
  auto* key = static_cast<char*>(plat_alloc(static_cast<size_t>(f->blksize)));
  if (key == nullptr) {
    idx_complain("not enough memory to read the pairs");
    return -1;
  }
  int walked = 1;
  // n serves only the error message; it counts from 1, so a failure on the first read names pair
  // 1.
  for (int64_t n = 1;; ++n) {
    int32_t item = 0;
    // Nothing here positions the cursor, so the walk starts where the handle stands; idx_dump
    // passes one just opened.
    const int16_t r = cbnext(f->handle, &item);
    if (r == CB_CURSOR_END) break;
    int16_t len = 0;
    // The order matters: the length is range-checked before the key is copied, so the view built
    // below stays inside the buffer.
    if (r != 1 || cbkeylen(f->handle, &len) != 1 || len < 0 || len > f->blksize ||
        cbkey(f->handle, key, f->blksize) != 1) {
      idx_complain("cannot read pair " + std::to_string(n) + ": " + idx_failure());
      walked = -1;
      break;
    }
    // The view points into a buffer that the next pair overwrites, so a callback must copy what it
    // wants to keep.
    each(std::string_view(key, static_cast<size_t>(len)), item);
  }
  plat_free(key);
  return walked;
}

int idx_dump(const std::string& path) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_READ); opened != IDX_OK) return opened;
  std::string out;
  bool written = true;
  const int walked = idx_walk(&f, [&out, &written](std::string_view key, int32_t item) {
    out += idx_format_pair(key, item);
    // Output goes out in pieces of about 64 KiB, which bounds memory on a large index. After a
    // failed write the walk still runs to its end, but written stays false.
    if (out.size() >= 65536) {
      idx_out(out);
      out.clear();
      written = written && idx_output_ok();
    }
  });
  // Sends the last partial piece, including pairs read before a walk that failed.
  idx_out(out);
  written = written && idx_output_ok();
  if (!written) idx_complain("cannot write the pairs of " + path + " to standard output");
  const bool closed = idx_close(path, &f);
  idx_finish(path, &f, false);
  return walked == 1 && closed && written ? IDX_OK : IDX_FAILED;
}

int idx_check(const std::string& path, const std::string& data) {
  plat_stream* stream = nullptr;
  // The data file is opened first, so a failure here leaves no index to close.
  if (!data.empty() && !(stream = plat_stream_open(data.c_str()))) {
    idx_complain("cannot open " + data + " as a regular file to read");
    return IDX_USAGE;
  }
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_READ); opened != IDX_OK) {
    plat_stream_close(stream);
    return opened;
  }
  // The structure, then (with --data) every item, after structure problems too.
  const check_sink sink{
      stream,
      [](void*, const char* text) {
        idx_out(text);
        idx_out("\n");
      },
      [](void* ctx) { return static_cast<plat_stream*>(ctx); },
  };
  check_findings found;
  check_base(f.handle, &sink, &found);
  const int32_t problems = found.structure;
  // A negative count means the check itself could not run; a positive one is the number of
  // problems found.
  if (problems < 0) idx_complain("cannot check " + path + ": " + idx_failure());
  if (problems > 0) {
    idx_complain(path + ": " + std::to_string(problems) +
                 (problems == 1 ? " problem" : " problems") + "; idxtool recover " + path +
                 " rebuilds what can be found");
  }
  if (found.walk_failed) {
    // With 41 pairs examined, the message names pair 42. The missing count is reported only when
    // the walk finished, since otherwise it would be partial.
    idx_complain("cannot read pair " + std::to_string(int64_t{found.examined} + 1) + ": " +
                 idx_failure());
  } else if (found.missing > 0) {
    idx_complain(path + ": " + std::to_string(found.missing) + " items point at no record of " +
                 data);
  }
  plat_stream_close(stream);
  const bool sound = problems == 0 && found.missing == 0 && !found.walk_failed;
  if (sound) idx_out(path + ": sound\n");
  const bool closed = idx_close(path, &f);
  idx_finish(path, &f, false);
  return sound && closed ? IDX_OK : IDX_FAILED;
}

namespace {

// Takes tenths of a percent: 875 gives 87.5%.
std::string idx_percent(int16_t tenths) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d%%", tenths / 10, tenths % 10);
  return text;
}

}  // namespace

int idx_stats(const std::string& path) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_READ); opened != IDX_OK) return opened;
  cb_stats s;
  const int16_t r = cbstats(f.handle, &s);
  if (r == 1) {
    std::string levels;
    // The root's level comes first: counts 1, 3 and 40 print as "1 3 40". A depth of 0 leaves the
    // string empty, shown as "-".
    for (int16_t i = 0; i < s.depth; ++i) {
      levels += (i ? " " : "") + std::to_string(s.nodes[i]);
    }
    // Widened before multiplying: 3,000,000 blocks of 1024 bytes make 3,072,000,000, too many for
    // 32 bits.
    const int64_t bytes = int64_t{s.fileblocks} * s.blksize;
    idx_out("block size:      " + std::to_string(s.blksize) + "\n" + "depth:           " +
            std::to_string(s.depth) + "\n" + "pairs:           " + std::to_string(s.pairs) + "\n" +
            "nodes per level: " + (levels.empty() ? "-" : levels) + " (root first)\n" +
            "free blocks:     " + std::to_string(s.freeblocks) + "\n" +
            "file size:       " + std::to_string(s.fileblocks) + " blocks, " +
            std::to_string(bytes) + " bytes\n" + "leaf fill:       " + idx_percent(s.leaffill) +
            "\n" + "branch fill:     " + (s.depth > 1 ? idx_percent(s.branchfill) : "-") + "\n");
  } else {
    idx_complain("cannot read " + path + ": " + idx_failure());
  }
  const bool closed = idx_close(path, &f);
  idx_finish(path, &f, false);
  return r == 1 && closed ? IDX_OK : IDX_FAILED;
}
