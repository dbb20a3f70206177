// Message base fixtures: msgbase.dat records, a bare index file, a run of the tollack program in a
// directory, and today's day number counted apart from the program's own calendar.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The fields of one message record body. Fields that lie beyond `length` are not written.
struct msg_fields {
  int16_t folder = 0;
  int16_t number = 0;
  uint16_t day = 0;          // last-update day number; 0 = no date
  uint16_t time = 0;         // hour * 128 + minute
  std::string subject = "";  // at body offset 8; a zero follows when the body has room
  uint16_t replies = 0;      // at body offset 68, unless the subject reaches it
  uint16_t length = 70;      // body length
  char fill = 0;             // body bytes that no field covers
};

// The body bytes for the fields.
std::string msg_body(const msg_fields& f);

// Builds msgbase.dat in memory; each add returns the record's byte offset, the index item.
class MsgBase {
 public:
  int32_t add(const msg_fields& f);
  // A record with any length word and any body bytes (the two may disagree).
  int32_t add_raw(uint16_t length_word, const std::string& body);
  const std::string& bytes() const { return bytes_; }
  void write(const std::string& path) const;

 private:
  std::string bytes_;
};

// An index file of the given block size holding only a control record: an empty tree.
std::string empty_index(int16_t blksize);
// XOR of the twelve 16-bit words at the start of a control record.
uint16_t control_parity(const std::string& block);

// Runs a program (a test's TOLLACK_BINARY) with the working directory dir; its standard output
// and exit status (-1 when it did not exit normally).
struct run_result {
  std::string out;
  int status = -1;
};
run_result run_program(const std::string& binary, const std::string& dir,
                       const std::vector<std::string>& args);

// A run of a program (argv[0] its path) with its standard input given, its standard output and
// error kept apart (or standard output opened on a file, such as /dev/full), some of the
// descriptors 0, 1 and 2 closed before it starts, and a kill once timeout_seconds have passed.
// Files it writes are held to file_size_limit bytes (soft and hard), so that a copy without end
// stops; a test lowers it to make a write fail with EFBIG.
struct spawn_options {
  std::string dir = ".";    // working directory
  std::string input;        // standard input
  std::vector<int> closed;  // descriptors closed in the program
  std::string out_file;     // when not empty, standard output goes to this file
  int timeout_seconds = 10;
  uint64_t file_size_limit = uint64_t{64} << 20;
};
struct spawn_result {
  std::string out, err;
  int status = -1;  // exit status; -1 when it did not exit normally
  bool timed_out = false;
};
spawn_result run_spawned(const std::vector<std::string>& argv, const spawn_options& opt);

// Today's date from the system clock, as a day number counted from 30 December 1899 (which
// matches the message base's count from 1 March 1900 on).
int32_t today_daynum();
// "mm/dd/yyyy" for a day number from 61 (1 March 1900) on.
std::string daynum_mdy(int32_t daynum);

// What every run of tollack prints first, and its usage line.
inline const std::string kBanner =
    "Tollack Ostrel Message Base V1.1\n"
    "Removes message threads not updated for a number of days from msgbase.idx.\n";
inline const std::string kUsage =
    "Usage: tollack [days]  (delete threads not updated for that many days; default 90)\n";
// Whether out is what --help prints: the banner and the usage line, then a line for each option
// of the program (each named once, at the start of its line) and the exit statuses, in lines
// that fit 80 columns (the seed's usage line aside).
bool is_help(const std::string& out);
// The banner, the cutoff line and the scanning line of a run with that cutoff text.
std::string started(const std::string& cutoff);

// The names in a directory, sorted.
std::vector<std::string> dir_names(const std::string& dir);
