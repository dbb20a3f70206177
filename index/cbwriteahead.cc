// Writing ahead of the flush: the changed blocks of a file reach it, and the system starts putting
// them on the disk, while the program still has other work to do (the purge's check of its
// copy), so that the flush at the end mostly waits. Nothing is committed and the control record
// is not written: until the flush the file's block 0 still names the tree it had.
#include "index/cb_internal.h"

// A failure leaves the file failed (cb_failed.cc): some blocks of the new tree may have reached
// the file and others not, so no control record may be written over them afterwards.
int16_t cbwriteahead(cb_handle* handle) {
  cb_index* x = cb_enter_flush(handle);
  if (x == nullptr) return -1;
  if (lru_writeahead(x->blockfile) == 1) return 1;
  cb_fail(CB_ERR_FLUSH, CBC_FLUSH);
  cb_mark_failed(x);
  return -1;
}
