// sample: a made-up message base to try tollack on.
//
// msgbase.dat gets one record per thread (msgbase/record.h writes it), the body ending in an
// author line and a few lines of text, zero-terminated. msgbase.idx gets one pair per thread: a
// key made of the folder and the subject, and the record's offset as item, inserted into an
// empty index. Last updates lie in the two years before today (the driver's day numbers), a
// good part of them older than 90 days. A seed gives the same files on the same day.
#include <cstdio>
#include <string>
#include <vector>

#include "msgbase/calendar.h"
#include "msgbase/record.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "tools/idxtool/idxtool.h"

namespace {

// What separates the names of a path.
#ifdef _WIN32
constexpr const char* IDX_SEPARATORS = "/\\";
#else
constexpr const char* IDX_SEPARATORS = "/";
#endif

// A small deterministic generator (splitmix64), so that a seed means the same files everywhere.
struct idx_random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  template <size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[below(static_cast<uint32_t>(N))];
  }
};

struct idx_folder {
  const char* name;
  const char* tag;  // the key's prefix
  const char* const* topics;
  size_t ntopics;
};

const char* const general[] = {"the new board layout", "weekend meetup", "favourite snacks",
                               "rainy days",           "old computers",  "a good book",
                               "the holidays",         "moving house",   "coffee or tea",
                               "late night calls"};
const char* const sysop[] = {
    "node 2 is down", "upload ratios",       "door games",       "the new modem", "time limits",
    "validation",     "message base upkeep", "net mail routing", "backups",       "a new echo"};
const char* const programming[] = {
    "pointers in C",    "a fast sort",   "assembler tricks", "a TSR that hangs", "Pascal units",
    "serial port code", "a linked list", "memory models",    "ANSI graphics",    "file locking"};
const char* const games[] = {"a text adventure", "the high scores", "a flight simulator",
                             "chess by mail",    "level 7",         "a trade wars strategy",
                             "sound cards",      "a space shooter", "cheat codes",
                             "joystick setup"};
const char* const hardware[] = {"a 2400 baud modem",     "hard disk noises", "a math coprocessor",
                                "extended memory",       "a VGA card",       "the power supply",
                                "a tape drive",          "IRQ conflicts",    "a new keyboard",
                                "floppy drive alignment"};
const char* const trading[] = {"a used printer", "spare cables",  "a monitor", "old magazines",
                               "a mouse",        "memory chips",  "a laptop",  "a scanner",
                               "games",          "a network card"};
const char* const music[] = {
    "tracker modules", "a MIDI keyboard", "concert tickets", "the charts",  "a guitar amp",
    "synth patches",   "a new album",     "band practice",   "sheet music", "a drum machine"};
const char* const news[] = {"the new hours",    "rule changes",     "the phone number",
                            "a donation drive", "the next upgrade", "holiday schedule",
                            "new sysops",       "an outage",        "the user survey",
                            "file area cleanup"};

const idx_folder folders[] = {
    {"General", "gen", general, std::size(general)},
    {"Sysop Corner", "sysop", sysop, std::size(sysop)},
    {"Programming", "prog", programming, std::size(programming)},
    {"Games", "games", games, std::size(games)},
    {"Hardware", "hw", hardware, std::size(hardware)},
    {"Trading Post", "trade", trading, std::size(trading)},
    {"Music", "music", music, std::size(music)},
    {"Announcements", "news", news, std::size(news)},
};

const char* const forms[] = {"%s",
                             "Re: %s",
                             "Help with %s",
                             "Question about %s",
                             "Looking for %s",
                             "Anyone tried %s?",
                             "%s again",
                             "About %s",
                             "Re: Re: %s",
                             "Thoughts on %s"};
const char* const authors[] = {"Ann Ruiz", "Bo Lind",  "Cy Park",   "Dee Moss", "Ed Chu",
                               "Flo Hart", "Gus Vale", "Hal Oduya", "Ida Rask", "Jo Winter"};

const char* const moods[] = {"",          "",         "",         "",      "",
                             "my ",       "the old ", "a cheap ", "that ", "the best ",
                             "a broken ", "your ",    "free ",    "our "};

std::string idx_subject(idx_random& rnd, const idx_folder& folder) {
  std::string topic = folder.topics[rnd.below(static_cast<uint32_t>(folder.ntopics))];
  const char* mood = rnd.pick(moods);
  if (*mood && topic.rfind("a ", 0) == 0) topic.erase(0, 2);  // "a broken a modem" reads badly
  if (*mood && topic.rfind("the ", 0) == 0) topic.erase(0, 4);
  char text[96];
  std::snprintf(text, sizeof text, rnd.pick(forms), (mood + topic).c_str());
  return std::string(text).substr(0, 59);
}

// A key of 8 to 30 bytes: the folder's tag and the subject, lower case.
std::string idx_keyfor(const idx_folder& folder, const std::string& subject, int16_t number) {
  std::string key = std::string(folder.tag) + "/";
  for (char c : subject) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (key.size() < 8) key += "#" + std::to_string(number);
  return key.substr(0, 30);
}

// Makes the directory and any missing directories above it, from the top down: IDX_OK, or
// IDX_USAGE after saying why.
int idx_make_dirs(const std::string& dir) {
  for (size_t end = 0; end != std::string::npos;) {
    end = dir.find_first_of(IDX_SEPARATORS, end + 1);
    const std::string part = dir.substr(0, end);
    plat_fileinfo info;
    if (plat_stat(part.c_str(), &info) != 1 || (info.exists && !info.isdir)) {
      idx_complain(part + " is not a directory");
      return IDX_USAGE;
    }
    if (!info.exists && plat_mkdir(part.c_str()) != 1) {
      idx_complain("cannot make the directory " + part + " (" + plat_fs_error() +
                   plat_rights_note() + ")");
      return IDX_USAGE;
    }
  }
  return IDX_OK;
}

constexpr int16_t IDX_FOLDERS = static_cast<int16_t>(std::size(folders));

// One made-up thread: its record's bytes (n of them; 0 when it could not be encoded), its key,
// and whether it was last updated more than 90 days before today.
struct idx_thread {
  uint8_t record[MSG_LENGTH_SIZE + MSG_BODY_MAX];
  size_t n;
  std::string key;
  bool old;
};

// The next thread of the generator; numbers holds each folder's next message number.
void idx_next_thread(idx_random& rnd, int16_t* numbers, int32_t today, idx_thread* t) {
  const auto folder = static_cast<int16_t>(rnd.below(IDX_FOLDERS));
  const int16_t number = numbers[folder];
  numbers[folder] = static_cast<int16_t>(number + 1 + rnd.below(4));
  if (numbers[folder] <= 0) numbers[folder] = 1;
  // Some threads are alive (last 90 days), the rest spread over the two years before.
  const int32_t age = rnd.below(100) < 40 ? static_cast<int32_t>(rnd.below(90))
                                          : 91 + static_cast<int32_t>(rnd.below(640));
  const auto time = static_cast<uint16_t>(rnd.below(24) * 128 + rnd.below(60));
  const uint32_t r = rnd.below(1000);
  const auto replies = static_cast<uint16_t>(r < 300 ? 0 : r < 900 ? 1 + r % 12 : r % 300);
  const std::string subject = idx_subject(rnd, folders[folder]);
  std::string text = std::string("From: ") + rnd.pick(authors) + "\r\n";
  for (uint32_t k = 0, lines = 1 + rnd.below(6); k < lines; ++k) {
    text += "Lorem ipsum about " + subject + ", line " + std::to_string(k + 1) + ".\r\n";
  }

  msg_draft d{};
  d.folder = folder;
  d.number = number;
  d.day = static_cast<uint16_t>(today - age);
  d.time = time;
  d.replies = replies;
  d.subject = subject.data();
  d.subject_len = subject.size();
  d.text = text.c_str();
  d.text_len = text.size() + 1;  // with its zero
  t->n = msg_encode(&d, t->record, sizeof t->record);
  t->key = idx_keyfor(folders[folder], subject, number);
  t->old = age > 90;
}

// Opens both files of a sample base to be made or replaced, and the data file's working file:
// IDX_OK, or an exit status after saying why, with nothing left open.
int idx_sample_targets(const std::string& datpath, const std::string& idxpath, plat_target* dat,
                       plat_target* idx) {
  const auto refuse = [&](const std::string& path, int16_t opened) {
    idx_complain("cannot create " + path + " (" + plat_file_error() + ")");
    return opened == PLAT_T_BUSY ? IDX_BUSY : IDX_USAGE;
  };
  if (const int16_t opened =
          plat_target_open(dat, datpath.c_str(), PLAT_T_CREATE, idx_wait_seconds);
      opened != PLAT_T_OK)
    return refuse(datpath, opened);
  if (plat_target_make_work(dat, IDX_SUFFIX, 0) != 1) {
    const int status = refuse(datpath, 0);
    plat_target_close(dat);
    return status;
  }
  if (const int16_t opened =
          plat_target_open(idx, idxpath.c_str(), PLAT_T_CREATE, idx_wait_seconds);
      opened != PLAT_T_OK) {
    const int status = refuse(idxpath, opened);
    plat_target_close(dat);
    return status;
  }
  return IDX_OK;
}

// The index's working file made empty and opened through the library, which it starts: the
// handle, or null when any step failed.
cb_handle* idx_sample_index(plat_target* idx) {
  bool ok = plat_target_make_work(idx, IDX_SUFFIX, 0) == 1;
  if (ok) {
    const int16_t ifd = plat_target_work_handle(idx);
    ok = ifd >= 0 && cbcreate(ifd, CB_STD_BLKSIZE) == 1;
    if (ifd >= 0 && plat_close(ifd) != 1) ok = false;
  }
  ok = ok && cbinit(IDX_BUFFERS, CB_STD_BLKSIZE) == 1;
  return ok ? cbopenfd(idx->work_name, plat_target_work_handle(idx), nullptr, CB_OPEN_HOLD_WRITES)
            : nullptr;
}

// Puts both made files in place when ok (else throws them away) and closes everything; whether
// both went in. The data file goes in first: an index never points into a data file it was not
// made for for longer than the two renames take.
bool idx_sample_put(const std::string& datpath, const std::string& idxpath, plat_target* dat,
                    plat_target* idx, bool ok) {
  const char* step = nullptr;
  if (ok && plat_target_replace(dat, &step) < 0) {
    idx_complain("cannot put " + datpath + " in place (" + plat_file_error() + ")");
    ok = false;
  }
  if (ok && plat_target_replace(idx, &step) < 0) {
    idx_complain("cannot put " + idxpath + " in place (" + plat_file_error() + ")");
    ok = false;
  }
  plat_target_close(idx);
  plat_target_close(dat);
  return ok;
}

}  // namespace

int idx_sample(const std::string& dir, int32_t threads, uint32_t seed) {
  if (const int made = idx_make_dirs(dir); made != IDX_OK) return made;
  plat_date date;
  plat_clock_date(&date);
  // 0 outside the calendar; the two years before today must lie inside it too.
  const int32_t today = date_daynum(date.year, date.month, date.day);
  if (today <= 731) {
    idx_complain("the clock's date has no day number");
    return IDX_FAILED;
  }

  const std::string datpath = plat_path_in(dir, "msgbase.dat");
  const std::string idxpath = plat_path_in(dir, "msgbase.idx");
  // Both files are made anew, or replaced whole, through working files beside them; each pair
  // goes into the index as its record is made, so that memory stays the same at any count.
  plat_target dat, idx;
  if (const int opened = idx_sample_targets(datpath, idxpath, &dat, &idx); opened != IDX_OK)
    return opened;
  cb_handle* h = idx_sample_index(&idx);
  bool ok = h != nullptr;
  const int16_t fd = plat_target_work_handle(&dat);
  // Records go out a chunk at a time; offset counts what went before.
  std::string data;
  int64_t offset = 0;
  bool written = fd >= 0, fits = true;
  const auto put_data = [&]() {
    const auto n = static_cast<int32_t>(data.size());
    written = written && plat_write(fd, data.data(), n) == n;
    offset += n;
    data.clear();
  };

  idx_random rnd{seed};
  int16_t numbers[IDX_FOLDERS];
  for (int16_t& n : numbers) n = static_cast<int16_t>(1 + rnd.below(40));
  int32_t old = 0, made = 0;
  idx_thread t;
  for (; made < threads && ok && written; ++made) {
    idx_next_thread(rnd, numbers, today, &t);
    const size_t n = t.n;
    if (n == 0) written = false;
    // An item is a signed 32-bit offset: msgbase.dat ends before 2 GiB.
    const int64_t at = offset + static_cast<int64_t>(data.size());
    if (at + static_cast<int64_t>(n) > INT32_MAX) {
      fits = false;
      break;
    }
    if (t.old) ++old;
    if (cbinsert(h, t.key.data(), static_cast<int16_t>(t.key.size()), static_cast<int32_t>(at),
                 1) != 1)
      ok = false;
    data.append(reinterpret_cast<const char*>(t.record), n);
    if (data.size() >= (1u << 20)) put_data();
  }
  put_data();
  if (fd < 0 || plat_close(fd) != 1 || !written) {
    idx_complain("cannot write " + datpath);
    ok = false;
  } else if (!fits) {
    idx_complain(std::to_string(threads) + " threads do not fit: msgbase.dat would pass 2 GiB " +
                 "after " + std::to_string(made) + " threads; nothing made");
  } else if (!ok) {
    idx_complain("cannot write " + idxpath + ": " + idx_failure());
  }
  ok = ok && fits;
  if (h && cbclose(h) != 1 && ok) {
    idx_complain("cannot write " + idxpath + ": " + idx_failure());
    ok = false;
  }
  cbexit();
  ok = idx_sample_put(datpath, idxpath, &dat, &idx, ok);
  if (!ok) return fits ? IDX_FAILED : IDX_USAGE;
  idx_out(dir + ": " + std::to_string(threads) + " threads in " + std::to_string(IDX_FOLDERS) +
          " folders, " + std::to_string(old) + " of them last updated more than 90 days ago\n");
  plat_flush_out();
  return IDX_OK;
}
