// idxtool's entry: the command line, read and dispatched to the commands.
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
    "       idxtool pack FILE\n"
    "       idxtool recover FILE\n"
    "       idxtool sample DIR [--threads N] [--seed S]\n"
    "       idxtool --version\n"
    "options: --wait SECONDS  wait that long for another run's lock (default 0)\n";

int usage() {
  idx_complain("bad command line");
  plat_write_err(usage_text, sizeof usage_text - 1);
  return IDX_USAGE;
}

// A decimal number from lo to hi; false when the text is anything else.
bool number_arg(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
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

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    idx_out(usage_text);
    return IDX_OK;
  }
  if (cmd == "--version") {
    idx_out("idxtool " TOLLACK_VERSION "\n");
    return IDX_OK;
  }
  // The words after the command: options of the form --name, the rest operands.
  std::vector<std::string> operands;
  bool unique = false;
  int64_t threads = 2000, seed = 1;
  std::string data;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--unique" && (cmd == "load" || cmd == "apply")) {
      unique = true;
    } else if (a == "--wait" || a.rfind("--wait=", 0) == 0) {
      int64_t secs = 0;
      const bool inline_value = a.size() > 6;
      if (!inline_value && i + 1 == args.size()) return usage();
      if (!number_arg(inline_value ? a.substr(7) : args[++i], 0, INT32_MAX, &secs)) return usage();
      idx_wait_seconds = static_cast<int32_t>(secs);
    } else if ((a == "--data" || a.rfind("--data=", 0) == 0) && cmd == "check") {
      const bool inline_value = a.size() > 6;
      if (!inline_value && i + 1 == args.size()) return usage();
      data = inline_value ? a.substr(7) : args[++i];
      if (data.empty()) return usage();
    } else if ((a == "--threads" || a == "--seed") && cmd == "sample") {
      if (i + 1 == args.size()) return usage();
      const std::string& v = args[++i];
      // Up to as many as fit the format: sample says when msgbase.dat would pass 2 GiB.
      if (a == "--threads" ? !number_arg(v, 1, INT32_MAX, &threads)
                           : !number_arg(v, 0, UINT32_MAX, &seed)) {
        return usage();
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      return usage();
    } else {
      operands.push_back(a);
    }
  }
  if (cmd == "create") {
    int64_t blksize = 512;
    if (operands.size() < 1 || operands.size() > 2) return usage();
    if (operands.size() == 2 && !number_arg(operands[1], 32, 32767, &blksize)) return usage();
    return idx_create(operands[0], static_cast<int16_t>(blksize));
  }
  if (operands.size() != 1) return usage();
  const std::string& target = operands[0];
  if (cmd == "load") return idx_changes(target, IDX_LOAD, unique);
  if (cmd == "delete") return idx_changes(target, IDX_DELETE, false);
  if (cmd == "apply") return idx_changes(target, IDX_APPLY, unique);
  if (cmd == "dump") return idx_dump(target);
  if (cmd == "check") return idx_check(target, data);
  if (cmd == "stats") return idx_stats(target);
  if (cmd == "pack") return idx_pack(target);
  if (cmd == "recover") return idx_recover(target);
  if (cmd == "sample") {
    return idx_sample(target, static_cast<int32_t>(threads), static_cast<uint32_t>(seed));
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  plat_guard_std_streams();
  plat_main_args(&argc, &argv);  // on Windows, the arguments as UTF-8
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run(args);
  if (!idx_output_ok()) {
    idx_complain("standard output could not be written");
    if (status == IDX_OK) status = IDX_FAILED;
  }
  return status;
}
