// The purge run: banner, cutoff from the age argument, then every index entry whose message
// thread was last updated before the cutoff is deleted from msgbase.idx. msgbase.dat is only read.
#include "driver/purge.h"

#include <cstdint>
#include <cstring>

#include "driver/calendar.h"
#include "driver/message.h"
#include "index/cbtree.h"
#include "platform/platform.h"

namespace {

constexpr int16_t PURGE_BUFFERS = 5;
constexpr int16_t PURGE_BLOCK_SIZE = 512;
// The longest key an index block of the pool's size holds, and its terminating zero.
constexpr int16_t PURGE_KEY_BUFFER = PURGE_BLOCK_SIZE - 28 + 1;
constexpr uint32_t PURGE_DEFAULT_AGE = 90;

void purge_usage() {
  plat_print("Usage: tollack [days]  (delete threads not updated for that many days; default 90)\n");
}

// Value of the argument's leading digits, held at 65536 once it no longer fits 16 bits.
uint32_t purge_leading_number(const char* arg) {
  uint32_t v = 0;
  for (; *arg >= '0' && *arg <= '9'; ++arg) {
    v = v * 10 + static_cast<uint32_t>(*arg - '0');
    if (v > 65535) return 65536;
  }
  return v;
}

// Walks the index once; deletes every entry whose thread is dead and returns how many it deleted.
uint32_t purge_scan(cb_handle* handle, plat_stream* data, const date_rec* cutoff) {
  char key[PURGE_KEY_BUFFER];
  uint32_t deleted = 0;
  int32_t item = 0;
  bool current = false;  // the cursor already stands on the next entry to examine
  for (;;) {
    if (!current && cbnext(handle, &item) != 1) break;
    current = false;
    int16_t keylen = 0;
    bool have_key = cbkey(handle, key, PURGE_KEY_BUFFER) == 1 && cbkeylen(handle, &keylen) == 1;
    bool too_long = have_key && (keylen < 0 || keylen >= PURGE_KEY_BUFFER);
    if (have_key && !too_long) key[keylen] = 0;
    if (check_message(data, cutoff, item) != 1) continue;
    if (too_long) {
      plat_print("Key longer than an index block allows; entry kept.\n");
      continue;
    }
    if (!have_key || cbdelete(handle, key, keylen, item) != 1) {
      cb_report();
      continue;
    }
    plat_print("Deleted!\n");
    ++deleted;
    current = true;
    if (cbcurr(handle, &item) != 1) break;
  }
  return deleted;
}

}  // namespace

int purge_main(int argc, char** argv) {
  plat_print("Tollack Ostrel Message Base V1.1\n");
  plat_print("Removes message threads not updated for a number of days from msgbase.idx.\n");

  uint32_t age = PURGE_DEFAULT_AGE;
  if (argc == 2) {
    const char* arg = argv[1];
    bool help = std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0 ||
                std::strcmp(arg, "/?") == 0;
    if (help || arg[0] < '0' || arg[0] > '9') {
      purge_usage();
      return help ? 0 : 1;
    }
    age = purge_leading_number(arg);
  }

  date_rec cutoff{};
  date_now(&cutoff);
  if (cutoff.daynum == 0) {
    plat_print("Today's date (%04d-%02d-%02d) lies outside the calendar (1900 to 4 June 2079); "
               "nothing done.\n",
               cutoff.year, cutoff.month, cutoff.day);
    return 1;
  }
  // Nothing can be older than day 1, so an age reaching back before it removes nothing.
  cutoff.daynum = age >= cutoff.daynum ? 1 : static_cast<uint16_t>(cutoff.daynum - age);
  date_unpack(&cutoff);
  plat_print("Deleting unused since since %02d/%02d/%04d...\n", cutoff.month, cutoff.day,
             cutoff.year);
  plat_print("Scanning local message bases for dead threads...\n\n");

  if (cbinit(PURGE_BUFFERS, PURGE_BLOCK_SIZE) != 1) {
    cb_report();
    return 1;
  }
  cb_handle* handle = cbopen("msgbase.idx", nullptr);
  if (!handle) {
    cb_report();
    cbexit();
    return 1;
  }
  plat_stream* data = plat_stream_open("msgbase.dat");
  if (!data) {
    plat_print("Cannot open msgbase.dat; the index is left unchanged.\n");
    cbclose(handle);
    cbexit();
    return 1;
  }

  uint32_t deleted = purge_scan(handle, data, &cutoff);

  cbclose(handle);
  cbexit();
  plat_stream_close(data);
  plat_print("Deleted %lu messages total...\n", static_cast<unsigned long>(deleted));
  return 0;
}
