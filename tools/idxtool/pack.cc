// pack: rebuilds an index densely and puts it in place of the old one.
//
// The file is locked and checked first: a damaged index is refused, since a walk of it could
// miss pairs. Every pair is read in order and laid down by the library's builder (cbbuild) into
// a working file beside the old one (nodes filled to the last byte, no free blocks), which is
// checked and replaces the old file as every changed index does: until the rename the old file
// is whole, after it the new one is, so a crash leaves one of them.
//
// The walk gives the pairs in key order, so equal keys come together: each key's bytes are kept
// once for the run of pairs that share them, whatever the file's leaves share. Here too are the
// lists and the rebuild that recover uses (rebuild.h).
#include <cstring>

#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"
#include "tools/idxtool/rebuild.h"

namespace {

constexpr int32_t IDX_TEXT_CHUNK = 1 << 18;  // bytes of one chunk of kept texts

// Where cbbuild's bytes go: the working file, written from its start.
struct idx_sink {
  int16_t fd;
  int64_t at = 0;
  bool failed = false;
};

int16_t idx_sink_write(void* ctx, const uint8_t* bytes, int32_t n) {
  auto* s = static_cast<idx_sink*>(ctx);
  if (s->at + n > INT32_MAX || plat_seek(s->fd, static_cast<int32_t>(s->at)) < 0) {
    s->failed = true;
    return -1;
  }
  for (int32_t done = 0; done < n;) {
    const int32_t put = plat_write(s->fd, bytes + done, n - done);
    if (put <= 0) {
      s->failed = true;
      return -1;
    }
    done += put;
  }
  s->at += n;
  return 1;
}

// How a check of the new file ended.
enum idx_verdict : int16_t { IDX_SOUND, IDX_UNSOUND, IDX_NO_MEMORY };

// The new file must be sound and hold every pair before it may replace the old one. Says why
// it may not, except for want of memory, which the caller reports.
idx_verdict idx_verify(idx_file* f, int32_t pairs) {
  if (cbinit(IDX_BUFFERS, f->blksize) != 1) {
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

// Throws the working file away; an exit status after saying why.
int idx_rebuild_failed(const std::string& path, idx_file* f, bool nomem) {
  idx_finish(path, f, false);
  if (nomem) {
    idx_no_memory(path);
  } else {
    idx_complain(path + " is unchanged");
  }
  return IDX_FAILED;
}

}  // namespace

bool idx_pairs_add(idx_pairs* p, const char* key, int16_t keylen, int32_t item) {
  if (p->count == p->room) {
    if (p->room > INT32_MAX / 2) return false;
    const int32_t room = p->room == 0 ? 1024 : 2 * p->room;
    auto* at = static_cast<cb_pair*>(plat_alloc(sizeof(cb_pair) * static_cast<size_t>(room)));
    if (at == nullptr) return false;
    if (p->count > 0) std::memcpy(at, p->at, sizeof(cb_pair) * static_cast<size_t>(p->count));
    plat_free(p->at);
    p->at = at;
    p->room = room;
  }
  p->at[p->count++] = cb_pair{key, keylen, item};
  return true;
}

void idx_pairs_free(idx_pairs* p) {
  plat_free(p->at);
  *p = idx_pairs{};
}

bool idx_texts_keep(idx_texts* t, const void* bytes, int32_t n, const uint8_t** out) {
  if (t->count == 0 || t->used + n > IDX_TEXT_CHUNK) {
    if (t->count == t->room) {
      const int32_t room = t->room == 0 ? 16 : 2 * t->room;
      auto** chunks =
          static_cast<uint8_t**>(plat_alloc(sizeof(uint8_t*) * static_cast<size_t>(room)));
      if (chunks == nullptr) return false;
      if (t->count > 0)
        std::memcpy(chunks, t->chunks, sizeof(uint8_t*) * static_cast<size_t>(t->count));
      plat_free(t->chunks);
      t->chunks = chunks;
      t->room = room;
    }
    auto* chunk = static_cast<uint8_t*>(plat_alloc(IDX_TEXT_CHUNK));
    if (chunk == nullptr) return false;
    t->chunks[t->count++] = chunk;
    t->used = 0;
  }
  uint8_t* at = t->chunks[t->count - 1] + t->used;
  if (n > 0) std::memcpy(at, bytes, static_cast<size_t>(n));
  t->used += n;
  *out = at;
  return true;
}

void idx_texts_free(idx_texts* t) {
  for (int32_t i = 0; i < t->count; ++i) plat_free(t->chunks[i]);
  plat_free(t->chunks);
  *t = idx_texts{};
}

void idx_no_memory(const std::string& path) {
  idx_complain("not enough memory to rebuild " + path + "; " + path + " is unchanged");
}

int idx_rebuild(const std::string& path, idx_file* f, const cb_pair* pairs, int32_t count,
                const std::string& what) {
  const int64_t before = f->target.stamp.size;
  if (plat_target_make_work(&f->target, IDX_SUFFIX, 0) != 1) {
    idx_complain("cannot make a new file beside " + path + " (" + plat_file_error() + ")");
    idx_finish(path, f, false);
    return IDX_FAILED;
  }
  const cb_build_options opt{f->blksize, 100, 0, 0, 0};
  idx_sink sink{plat_target_work_handle(&f->target)};
  cb_build_fault fault{};
  bool ok = sink.fd >= 0;
  bool nomem = false;
  if (ok && cbbuild(pairs, count, &opt, idx_sink_write, &sink, &fault) < 0) {
    ok = false;
    nomem = cb_error == CB_ERR_MEMORY;
    if (!nomem && !sink.failed) idx_complain("cannot rebuild " + path + ": " + fault.text);
  }
  if (sink.fd >= 0 && plat_close(sink.fd) != 1) sink.failed = true;
  if (sink.fd < 0 || sink.failed) {
    idx_complain(std::string("cannot write ") + f->target.work_path);
    ok = false;
  }
  if (ok) {
    const idx_verdict v = idx_verify(f, count);
    ok = v == IDX_SOUND;
    nomem = v == IDX_NO_MEMORY;
  }
  if (!ok) return idx_rebuild_failed(path, f, nomem);
  const int status = idx_finish(path, f, true);
  if (status != IDX_OK) return status;
  idx_out(path + ": " + std::to_string(count) + " pairs" + what + ", " + std::to_string(before) +
          " bytes before, " + std::to_string(sink.at) + " after\n");
  return IDX_OK;
}

int idx_pack(const std::string& path) {
  idx_file f;
  if (const int opened = idx_open(path, &f, IDX_REBUILD); opened != IDX_OK) return opened;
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
  idx_pairs pairs;
  idx_texts texts;
  const uint8_t* last = nullptr;  // the text of the pair before
  size_t lastlen = 0;
  bool nomem = false;
  const int walked = idx_walk(&f, [&](std::string_view key, int32_t item) {
    if (nomem) return;
    const bool same =
        last && key.size() == lastlen && std::memcmp(last, key.data(), key.size()) == 0;
    if (!same && !key.empty()) {
      nomem = !idx_texts_keep(&texts, key.data(), static_cast<int32_t>(key.size()), &last);
      lastlen = key.size();
    }
    const char* text = key.empty() ? nullptr : reinterpret_cast<const char*>(last);
    nomem = nomem || !idx_pairs_add(&pairs, text, static_cast<int16_t>(key.size()), item);
  });
  const bool walk_nomem = walked != 1 && cb_error == CB_ERR_MEMORY;
  int status = IDX_FAILED;
  if (!idx_close(path, &f) || walked != 1 || nomem) {
    idx_finish(path, &f, false);
    if (nomem || walk_nomem) idx_no_memory(path);
  } else {
    status = idx_rebuild(path, &f, pairs.at, pairs.count, "");
  }
  idx_pairs_free(&pairs);
  idx_texts_free(&texts);
  return status;
}
