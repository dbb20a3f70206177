// pack: rebuilds an index densely and puts it in place of the old one.
//
// The file is locked and checked first: a damaged index is refused, since a walk of it could
// miss pairs. Then the library's streaming builder (cbbuildsorted) lays the pairs down into a
// working file beside the old one (nodes filled to the last byte, no free blocks) as two walks of
// the index in key order give them, one pair at a time: memory stays the builder's and the
// pool's, whatever the number of pairs. The new file is checked and replaces the old one as every
// changed index does: until the rename the old file is whole, after it the new one is, so a crash
// leaves one of them. Here too is the rebuild that recover uses (rebuild.h).
#include <cstring>

#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/rebuild.h"

namespace {

// Where the builder's blocks go: the working file, each run at its place.
struct idx_sink {
  int16_t fd;
  int64_t size = 0;  // bytes of the file so far
  bool failed = false;
};

int16_t idx_sink_put(void* ctx, int64_t at, const uint8_t* bytes, int32_t n) {
  auto* s = static_cast<idx_sink*>(ctx);
  // The library reaches only the blocks that a 32-bit position reaches.
  if (at < 0 || at + n > INT32_MAX) {
    s->failed = true;
    return -1;
  }
  for (int32_t done = 0; done < n;) {
    const int32_t put = plat_pwrite(s->fd, bytes + done, n - done, at + done);
    if (put <= 0) {
      s->failed = true;
      return -1;
    }
    done += put;
  }
  if (at + n > s->size) s->size = at + n;
  return 1;
}

// How a check of the new file ended.
enum idx_verdict : int16_t { IDX_SOUND, IDX_UNSOUND, IDX_NO_MEMORY };

// The new file must be sound and hold every pair before it may replace the old one. Says why
// it may not, except for want of memory, which the caller reports.
idx_verdict idx_verify(idx_file* f, int32_t pairs) {
  if (cbinit(IDX_BUFFERS, f->build_blksize ? f->build_blksize : f->blksize) != 1) {
    if (cb_error == CB_ERR_MEMORY) return IDX_NO_MEMORY;
    idx_complain("cannot start the index library: " + idx_failure());
    return IDX_UNSOUND;
  }
  idx_verdict v = IDX_SOUND;
  std::string why;
  cb_handle* h = cbopenfd(f->target.work_name, plat_target_work_handle(&f->target), nullptr);
  if (h == nullptr) {
    v = cb_error == CB_ERR_MEMORY ? IDX_NO_MEMORY : IDX_UNSOUND;
    why =
        "cannot open the rebuilt index " + std::string(f->target.work_path) + ": " + idx_failure();
  } else {
    cb_stats s;
    const int32_t problems = cbcheck(
        h, [](void*, const char*) {}, nullptr);
    if (problems < 0) {
      v = cb_error == CB_ERR_MEMORY ? IDX_NO_MEMORY : IDX_UNSOUND;
      why = "cannot check the rebuilt index " + std::string(f->target.work_path) + ": " +
            idx_failure();
    } else if (problems > 0 || cbstats(h, &s) != 1 || s.pairs != pairs) {
      v = IDX_UNSOUND;
      why = "the rebuilt index " + std::string(f->target.work_path) + " is not sound";
    }
    if (cbclose(h) != 1 && v == IDX_SOUND) {
      v = IDX_UNSOUND;
      why = "cannot close the rebuilt index " + std::string(f->target.work_path) + ": " +
            idx_failure();
    }
  }
  cbexit();
  if (v == IDX_UNSOUND) idx_complain(why);
  return v;
}

// The pairs of an open, sound index in key order, each walk through a handle of its own.
struct idx_packwalk {
  idx_file* f = nullptr;
  const std::string* path = nullptr;
  cb_handle* handle = nullptr;  // the walk's; null before the first
  char* key = nullptr;          // blksize bytes
  idx_given given;
};

int16_t idx_pack_next(void* ctx, int16_t restart, cb_pair* pair) {
  auto* w = static_cast<idx_packwalk*>(ctx);
  if (restart) {
    if (w->handle) cbclose(w->handle);
    // The name is open already: the new handle shares its file and closes this descriptor.
    w->handle = cbopenfd(w->path->c_str(), plat_target_handle(&w->f->target), nullptr);
    w->given.pairs = 0;
    if (w->handle == nullptr) {
      if (cb_error == CB_ERR_MEMORY) {
        w->given.nomem = true;
      } else {
        idx_complain("cannot read " + *w->path + ": " + idx_failure());
        w->given.failed = true;
      }
      return -1;
    }
  }
  int32_t item = 0;
  const int16_t r = cbnext(w->handle, &item);
  if (r == CB_CURSOR_END) return 0;
  int16_t len = 0;
  if (r != 1 || cbkeylen(w->handle, &len) != 1 || len < 0 || len > w->f->blksize ||
      cbkey(w->handle, w->key, w->f->blksize) != 1) {
    idx_complain("cannot read pair " + std::to_string(int64_t{w->given.pairs} + 1) + ": " +
                 idx_failure());
    w->given.failed = true;
    return -1;
  }
  *pair = cb_pair{w->key, len, item};
  w->given.pairs += 1;
  return 1;
}

}  // namespace

void idx_no_memory(const std::string& path) {
  idx_complain("not enough memory to rebuild " + path + "; " + path + " is unchanged");
}

int idx_rebuild_failed(const std::string& path, idx_file* f, bool nomem) {
  idx_finish(path, f, false);
  if (nomem) {
    idx_no_memory(path);
  } else {
    idx_complain(path + " is unchanged");
  }
  return IDX_FAILED;
}

bool idx_build_work(const std::string& path, idx_file* f, cb_source_fn source, void* ctx,
                    const idx_given* given, bool* nomem, int64_t* bytes) {
  *nomem = false;
  if (plat_target_make_work(&f->target, IDX_SUFFIX, 0) != 1) {
    idx_complain("cannot make a new file beside " + path + " (" + plat_file_error() + ")");
    return false;
  }
  const cb_build_options opt{f->build_blksize ? f->build_blksize : f->blksize, 100, 0, 0, 0};
  idx_sink sink{plat_target_work_handle(&f->target)};
  cb_build_fault fault{};
  bool ok = sink.fd >= 0;
  if (ok && cbbuildsorted(source, ctx, &opt, idx_sink_put, &sink, &fault) < 0) {
    ok = false;
    if (given->nomem || (!given->failed && cb_error == CB_ERR_MEMORY)) {
      *nomem = true;
    } else if (!given->failed && !sink.failed) {
      idx_complain("cannot rebuild " + path + ": " + fault.text);
    }
  }
  if (sink.fd >= 0 && plat_close(sink.fd) != 1) sink.failed = true;
  if (sink.fd < 0 || sink.failed) {
    idx_complain(std::string("cannot write ") + f->target.work_path);
    ok = false;
  }
  *bytes = sink.size;
  return ok;
}

int idx_put_rebuilt(const std::string& path, idx_file* f, int32_t pairs, int64_t bytes,
                    const std::string& what) {
  const int64_t before = f->target.stamp.size;
  const idx_verdict v = idx_verify(f, pairs);
  if (v != IDX_SOUND) return idx_rebuild_failed(path, f, v == IDX_NO_MEMORY);
  const int status = idx_finish(path, f, true);
  if (status != IDX_OK) return status;
  idx_out(path + ": " + std::to_string(pairs) + " pairs" + what + ", " + std::to_string(before) +
          " bytes before, " + std::to_string(bytes) + " after\n");
  return IDX_OK;
}

int idx_pack(const std::string& path, int16_t blksize) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_REBUILD); opened != IDX_OK) return opened;
  f.build_blksize = blksize;
  const int32_t problems = cbcheck(
      f.handle, [](void*, const char*) {}, nullptr);
  if (problems != 0) {
    const bool nomem = problems < 0 && cb_error == CB_ERR_MEMORY;
    const std::string failure = idx_failure();
    idx_close(path, &f);
    idx_finish(path, &f, false);
    if (problems > 0) {
      idx_damaged(path, problems);
    } else if (nomem) {
      idx_no_memory(path);
    } else {
      idx_complain("cannot check " + path + ": " + failure);
    }
    return IDX_FAILED;
  }
  idx_packwalk walk;
  walk.f = &f;
  walk.path = &path;
  walk.key = static_cast<char*>(plat_alloc(static_cast<size_t>(f.blksize)));
  bool nomem = walk.key == nullptr;
  int64_t bytes = 0;
  bool built =
      !nomem && idx_build_work(path, &f, idx_pack_next, &walk, &walk.given, &nomem, &bytes);
  if (walk.handle && cbclose(walk.handle) != 1) built = false;
  plat_free(walk.key);
  if (!idx_close(path, &f)) built = false;
  if (!built) return idx_rebuild_failed(path, &f, nomem);
  return idx_put_rebuilt(path, &f, walk.given.pairs, bytes, "");
}
