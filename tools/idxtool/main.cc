// idxtool's entry: the command line, read and dispatched to the commands.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "tollack_version.h"
#include "tools/idxtool/idxtool.h"

namespace {

const char usage_text[] =
    "usage: idxtool create FILE [BLOCKSIZE]\n"
    "       idxtool load [--unique] FILE      < lines KEY<TAB>ITEM\n"
    "       idxtool delete FILE               < lines KEY<TAB>ITEM\n"
    "       idxtool apply [--unique] FILE     < lines +<TAB>KEY<TAB>ITEM or -<TAB>KEY<TAB>ITEM\n"
    "       idxtool dump FILE\n"
    "       idxtool check FILE [--data DATAFILE]\n"
    "       idxtool stats FILE\n"
    "       idxtool pack FILE [BLOCKSIZE]\n"
    "       idxtool recover FILE\n"
    "       idxtool sample DIR [--threads N] [--seed S]\n"
    "       idxtool --version\n"
    "options: --wait SECONDS  wait that long for another run's lock (default 0)\n";

// What was wrong with the command line, then the usage.
int usage(const std::string& why) {
  idx_complain(why);
  // The size less one leaves out the terminating null.
  plat_write_err(usage_text, sizeof usage_text - 1);
  return IDX_USAGE;
}

// A decimal number from lo to hi; false when the text is anything else.
bool number_arg(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  // Ten digits are enough for 4294967295, the largest bound used here, and cannot overflow the
  // 64-bit sum. The limit counts characters, so a small number padded with zeros to eleven is
  // refused too. Signs and spaces fail the digit test, and *out is written only on success, which
  // lets callers preset a default.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A block size the library makes files with.
bool blksize_arg(const std::string& text, int64_t* out) {
  return number_arg(text, CB_MIN_BLKSIZE, CB_MAX_BLKSIZE, out);
}

std::string blksize_wanted(const std::string& text) {
  return "the block size is a number from " + std::to_string(CB_MIN_BLKSIZE) + " to " +
         std::to_string(CB_MAX_BLKSIZE) + ", not '" + text + "'";
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage("no command given");
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    idx_out(usage_text);
    return IDX_OK;
  }
  if (cmd == "--version") {
    idx_out("idxtool " TOLLACK_VERSION "\n");
    return IDX_OK;
  }
  static const char* const commands[] = {"create", "load",  "delete", "apply",   "dump",
                                         "check",  "stats", "pack",   "recover", "sample"};
  // Checked before the options are read, so a mistyped command is reported as such and not as an
  // unknown option. It also lets the dispatch at the end treat whatever is left as sample.
  if (std::find(std::begin(commands), std::end(commands), cmd) == std::end(commands))
    return usage("unknown command '" + cmd + "'");
  // The words after the command: options of the form --name, the rest operands.
  std::vector<std::string> operands;
  bool unique = false;
  int64_t threads = 2000, seed = 1;
  std::string data;
  // The value of an option in the next word or after "="; false after saying what is missing.
  const auto value_of = [&](size_t* i, const std::string& name, std::string* value) {
    const std::string& a = args[*i];
    // The callers have already matched the word, so anything longer than the name has "=" next:
    // --wait=5 gives "5", and --wait= gives an empty value that the caller must refuse.
    if (a.size() > name.size()) {
      *value = a.substr(name.size() + 1);
      return true;
    }
    // With no next word the value stays empty, and the messages below then quote ''. Otherwise the
    // caller's index moves on, so that the loop does not take the value for an operand.
    if (*i + 1 == args.size()) return false;
    *value = args[++*i];
    return true;
  };
  // Options and operands may be mixed in any order, and a repeated option overrides the earlier
  // one. An option given to a command that does not take it falls through to the unknown option
  // message.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    if (a == "--unique" && (cmd == "load" || cmd == "apply")) {
      unique = true;
    } else if (a == "--wait" || a.rfind("--wait=", 0) == 0) {
      int64_t secs = 0;
      if (!value_of(&i, "--wait", &v) || !number_arg(v, 0, INT32_MAX, &secs))
        return usage("--wait needs a number of seconds, not '" + v + "'");
      idx_wait_seconds = static_cast<int32_t>(secs);
    } else if ((a == "--data" || a.rfind("--data=", 0) == 0) && cmd == "check") {
      // An empty name is refused because idx_check takes an empty string to mean that no data file
      // was given.
      if (!value_of(&i, "--data", &v) || v.empty()) return usage("--data needs a file");
      data = v;
    } else if ((a == "--threads" || a == "--seed") && cmd == "sample") {
      // The name passed is the whole word, so the value is taken from the next word.
      if (!value_of(&i, a, &v)) return usage(a + " needs a number");
      // Up to as many as fit the format: sample says when msgbase.dat would pass 2 GiB.
      if (a == "--threads" && !number_arg(v, 1, INT32_MAX, &threads))
        return usage("--threads needs a number from 1 to 2147483647, not '" + v + "'");
      if (a == "--seed" && !number_arg(v, 0, UINT32_MAX, &seed))
        return usage("--seed needs a number from 0 to 4294967295, not '" + v + "'");
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      // A lone "-" is kept as an operand. A file named -x has to be given as ./-x to get past this
      // test.
      return usage("unknown option '" + a + "' for " + cmd);
    } else {
      operands.push_back(a);
    }
  }
  // create and pack with a block size are settled first, because the check after them insists on
  // exactly one operand.
  if (cmd == "create") {
    int64_t blksize = CB_STD_BLKSIZE;
    if (operands.size() < 1 || operands.size() > 2)
      return usage("create takes a file and, at most, a block size");
    if (operands.size() == 2 && !blksize_arg(operands[1], &blksize))
      return usage(blksize_wanted(operands[1]));
    return idx_create(operands[0], static_cast<int16_t>(blksize));
  }
  // With one operand, pack goes on to the general dispatch, where the default block size of 0
  // keeps the file's own. Any other count ends in the message about one file.
  if (cmd == "pack" && operands.size() == 2) {
    int64_t blksize = 0;
    if (!blksize_arg(operands[1], &blksize)) return usage(blksize_wanted(operands[1]));
    return idx_pack(operands[0], static_cast<int16_t>(blksize));
  }
  if (operands.size() != 1)
    return usage(cmd + " takes one " + (cmd == "sample" ? "directory" : "file") + ", not " +
                 std::to_string(operands.size()));
  const std::string& target = operands[0];
  if (cmd == "load") return idx_changes(target, IDX_LOAD, unique);
  if (cmd == "delete") return idx_changes(target, IDX_DELETE, false);
  if (cmd == "apply") return idx_changes(target, IDX_APPLY, unique);
  if (cmd == "dump") return idx_dump(target);
  if (cmd == "check") return idx_check(target, data);
  if (cmd == "stats") return idx_stats(target);
  if (cmd == "pack") return idx_pack(target);
  if (cmd == "recover") return idx_recover(target);
  // Only sample can get here. A command added to the list above without its own branch would run
  // as sample. The option checks have already kept both numbers within the types they are cast to.
  return idx_sample(target, static_cast<int32_t>(threads), static_cast<uint32_t>(seed));
}

}  // namespace

int main(int argc, char** argv) {
  plat_guard_std_streams();
  // Has to come before the vector is built, since it may change both argc and argv.
  plat_main_args(&argc, &argv);  // on Windows, the arguments as UTF-8
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run(args);
  // Asked after the command has finished, so that a dump cut short by a full disk does not end
  // with status 0. A status that already tells of a failure, such as 2 for a usage error, is kept.
  if (!idx_output_ok()) {
    idx_complain("standard output could not be written");
    if (status == IDX_OK) status = IDX_FAILED;
  }
  return status;
}
