// The check of a message base: the index's structure, then its items against msgbase.dat.
#include "msgbase/check.h"

#include <string>
#include <vector>

#include "index/cbformat.h"
#include "msgbase/keytext.h"
#include "msgbase/record.h"

namespace {

// The line of an item that names no record: the pair's key (none when it cannot be read whole)
// and the item.
void check_missing(cb_handle* handle, int32_t item, std::vector<char>* key, const check_sink* out) {
  if (key->empty()) key->resize(CB_MAX_BLKSIZE);
  int16_t keylen = 0;
  if (cbkey(handle, key->data(), CB_MAX_BLKSIZE) != 1 || cbkeylen(handle, &keylen) != 1 ||
      keylen < 0 || keylen >= CB_MAX_BLKSIZE)
    keylen = 0;
  std::string line(key_text_room(static_cast<size_t>(keylen)), '\0');
  line.resize(key_text(key->data(), static_cast<size_t>(keylen), line.data()));
  line += "\t" + std::to_string(item) + ": no record at that offset";
  out->line(out->ctx, line.c_str());
}

}  // namespace

void check_base(cb_handle* handle, const check_sink* out, check_findings* f) {
  *f = check_findings{};
  f->structure = cbcheck(handle, out->line, out->ctx);
  plat_stream* data = out->data(out->ctx);
  f->have_data = data != nullptr;
  if (!data) return;
  std::vector<char> key;
  int32_t item = 0;
  int16_t moved = 0;
  while ((moved = cbnext(handle, &item)) == 1) {
    ++f->examined;
    if (msg_record_at(data, item) == 1) continue;
    check_missing(handle, item, &key, out);
    ++f->missing;
  }
  f->walk_failed = moved == -1;
}
