// The two open lists: index records (one per file name, shared by its handles) and handles.
// Both are singly linked, newest first, and every record comes from plat_alloc. Every public
// function checks the handle and index record it is given against them before it works.
#include <cstring>

#include "index/cb_internal.h"
#include "platform/platform.h"

// A new record at the head of cb_indexes, its name stored behind it in the same allocation.
cb_index* cb_index_new(const char* name) {
  size_t len = std::strlen(name);
  void* mem = plat_alloc(sizeof(cb_index) + len + 1);
  if (mem == nullptr) {
    cb_fail(CB_ERR_MEMORY, CBC_ALLOCCONTROL);
    return nullptr;
  }
  cb_index* x = static_cast<cb_index*>(mem);
  *x = cb_index{};
  x->name = reinterpret_cast<char*>(x + 1);
  std::memcpy(x->name, name, len + 1);
  x->next = cb_indexes;
  cb_indexes = x;
  return x;
}

// Names match byte for byte, so two spellings of one file give two records.
cb_index* cb_index_find(const char* name) {
  for (cb_index* x = cb_indexes; x != nullptr; x = x->next) {
    if (std::strcmp(x->name, name) == 0) return x;
  }
  return nullptr;
}

int16_t cb_index_free(cb_index* x) {
  if (!cb_index_valid(x)) return -1;
  cb_index** link = &cb_indexes;
  while (*link != x) link = &(*link)->next;
  *link = x->next;
  plat_free(x);
  return 1;
}

// A new handle at the head of cb_handles, its cursor and mark not yet positioned, no path held.
cb_handle* cb_handle_new(cb_compare_fn compare, cb_index* x) {
  void* mem = plat_alloc(sizeof(cb_handle));
  if (mem == nullptr) {
    cb_fail(CB_ERR_MEMORY, CBC_ALLOCTREE);
    return nullptr;
  }
  cb_handle* h = static_cast<cb_handle*>(mem);
  h->index = x;
  h->compare = compare;
  h->cur_state = CB_CURSOR_UNSET;
  h->cur_block = -1;
  h->cur_entry = -1;
  h->mark_state = -1;
  h->mark_block = -1;
  h->mark_entry = -1;
  h->path_depth = 0;
  h->path_stamp = 0;
  h->next = cb_handles;
  cb_handles = h;
  return h;
}

int16_t cb_handle_free(cb_handle* h) {
  if (!cb_handle_valid(h)) {
    cb_context = CBC_FREETREE;
    return -1;
  }
  cb_handle** link = &cb_handles;
  while (*link != h) link = &(*link)->next;
  *link = h->next;
  plat_free(h);
  return 1;
}

int16_t cb_handle_valid(cb_handle* h) {
  for (cb_handle* p = cb_handles; p != nullptr; p = p->next) {
    if (p == h) return 1;
  }
  cb_fail(CB_ERR_BAD_HANDLE, CBC_VALIDATE);
  return 0;
}

int16_t cb_index_valid(cb_index* x) {
  for (cb_index* p = cb_indexes; p != nullptr; p = p->next) {
    if (p == x) return 1;
  }
  cb_fail(CB_ERR_BAD_INDEX, CBC_VALIDATE);
  return 0;
}
