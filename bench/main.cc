// tollack_bench: the purge by the tollack program beside the same purge on SQLite, LMDB and
// Berkeley DB (each in the variants its users would pick) and beside the floor of the work
// (records read from a mapping of msgbase.dat, and by pread), the purge with retention policies,
// the index work alone in process, and `idxtool load` beside the sqlite3 shell's .import, over
// generated message bases of several sizes. Prints tables of medians and ratios, the purge's
// resources and file operations, the start-up of every program, and every target as met or
// missed. Each peer's purge runs in its own program (bench_sqlite, bench_lmdb, bench_bdb,
// bench_floor, built beside this one from peer.cc); this driver loads and reads back the stores.
//
//   tollack_bench [--tollack PATH] [--idxtool PATH] [--sqlite3 PATH] [--work DIR]
//                 [--sizes N,N,..] [--large] [--reps R] [--index-reps R] [--index-max N]
//                 [--no-strace] [--no-index] [--strace-max N]
// Internal modes, run as child processes:
//   tollack_bench --count DIR RESULT   the tollack purge with file operations counted
//   tollack_bench --empty              returns at once: the start-up of a program linking every
//                                      engine, for comparison
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "bench/bench.h"
#include "driver/purge.h"

namespace {

struct bench_run {
  double wall = 0, user = 0, sys = 0;
  long maxrss_kb = 0;               // peak RSS, from wait4
  long anon_kb = -1, file_kb = -1;  // largest RssAnon and RssFile sampled, -1 unknown
  long samples = 0;
  long syscr = -1, syscw = -1;  // read and write system calls (/proc/PID/io), -1 unknown
  int status = -1;
};

// Adds one sample of a running process's /proc/PID/status (open as fd) to the peaks.
void bench_sample(int fd, bench_run* r) {
  char buf[4096];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  buf[n] = 0;
  auto field = [&](const char* name) {
    const char* at = std::strstr(buf, name);
    return at ? std::atol(at + std::strlen(name)) : -1L;
  };
  long anon = field("RssAnon:"), file = field("RssFile:");
  if (anon < 0 || file < 0) return;  // a zombie has no memory left to show
  r->anon_kb = std::max(r->anon_kb, anon);
  r->file_kb = std::max(r->file_kb, file);
  ++r->samples;
}

// Samples the child's memory about every millisecond until it exits; returns with it a zombie.
void bench_watch(pid_t pid, bench_run* r) {
  int status_fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    if (status_fd >= 0) bench_sample(status_fd, r);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 1) > 0) break;  // readable once the child has exited
      continue;
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 ||
        info.si_pid == pid)
      break;
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
  if (pidfd >= 0) close(pidfd);
  if (status_fd >= 0) close(status_fd);
}

// The read and write system call counts of a child that has exited but is not yet reaped.
void bench_proc_io(pid_t pid, bench_run* r) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long v = 0;
  while (in >> name >> v) {
    if (name == "syscr:") r->syscr = v;
    if (name == "syscw:") r->syscw = v;
  }
}

// Runs argv in dir with standard output to out and standard input from in (/dev/null when empty);
// wall time from fork to exit, memory sampled from exec to exit, the rest from wait4.
bench_run bench_spawn_here(const std::vector<std::string>& argv, const std::string& dir,
                           const std::string& out, const std::string& in) {
  bench_run r;
  int gate[2];  // closed by the exec: memory is sampled from then on, not the launcher's copy
  if (pipe2(gate, O_CLOEXEC) != 0) return r;
  double t0 = bench_now();
  pid_t pid = fork();
  if (pid < 0) {
    close(gate[0]);
    close(gate[1]);
    return r;
  }
  if (pid == 0) {
    close(gate[0]);
    int o = out.empty() ? open("/dev/null", O_WRONLY)
                        : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    if (o < 0 || i < 0 || dup2(o, 1) < 0 || dup2(i, 0) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(gate[1]);
  char c = 0;
  while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(gate[0]);
  bench_watch(pid, &r);
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return r;
  r.wall = bench_now() - t0;
  bench_proc_io(pid, &r);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.user =
      static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
  r.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
  r.maxrss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A forked child starts with its parent's resident pages, and ru_maxrss keeps them. So the runs
// are started by a launcher forked while this program is still small; it takes requests (the
// directory, standard output and input, then the arguments) on one pipe and answers with the
// run's figures on another.
int bench_to_launcher = -1, bench_from_launcher = -1;

bool bench_read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool bench_write_all(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void bench_launcher_start() {
  int req[2], rep[2];
  if (pipe(req) != 0 || pipe(rep) != 0) bench_die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) bench_die("fork failed");
  if (pid > 0) {
    close(req[0]);
    close(rep[1]);
    bench_to_launcher = req[1];
    bench_from_launcher = rep[0];
    return;
  }
  close(req[1]);
  close(rep[0]);
  for (;;) {
    uint32_t count = 0;
    if (!bench_read_all(req[0], &count, sizeof count)) _exit(0);
    std::vector<std::string> words;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t len = 0;
      if (!bench_read_all(req[0], &len, sizeof len)) _exit(1);
      std::string w(len, '\0');
      if (!bench_read_all(req[0], w.data(), len)) _exit(1);
      words.push_back(std::move(w));
    }
    bench_run r;
    if (words.size() >= 4)
      r = bench_spawn_here(std::vector<std::string>(words.begin() + 3, words.end()), words[0],
                           words[1], words[2]);
    if (!bench_write_all(rep[1], &r, sizeof r)) _exit(1);
  }
}

bench_run bench_spawn(const std::vector<std::string>& argv, const std::string& dir,
                      const std::string& out = "", const std::string& in = "") {
  std::vector<std::string> words = {dir, out, in};
  words.insert(words.end(), argv.begin(), argv.end());
  std::string msg;
  auto put32 = [&](uint32_t v) { msg.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put32(static_cast<uint32_t>(words.size()));
  for (const std::string& w : words) {
    put32(static_cast<uint32_t>(w.size()));
    msg += w;
  }
  bench_run r;
  if (!bench_write_all(bench_to_launcher, msg.data(), msg.size()) ||
      !bench_read_all(bench_from_launcher, &r, sizeof r))
    bench_die("the launcher is gone");
  return r;
}

double bench_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct bench_summary {  // medians over the repetitions; the largest peaks; the last run's calls
  double wall = 0, user = 0, sys = 0;
  long maxrss_kb = 0, anon_kb = -1, file_kb = -1;
  long syscalls = -1;  // read and write system calls
};

bench_summary bench_summarise(const std::vector<bench_run>& runs) {
  std::vector<double> w, u, s;
  bench_summary out;
  for (const bench_run& r : runs) {
    w.push_back(r.wall);
    u.push_back(r.user);
    s.push_back(r.sys);
    out.maxrss_kb = std::max(out.maxrss_kb, r.maxrss_kb);
    out.anon_kb = std::max(out.anon_kb, r.anon_kb);
    out.file_kb = std::max(out.file_kb, r.file_kb);
    out.syscalls = r.syscr < 0 || r.syscw < 0 ? -1 : r.syscr + r.syscw;
  }
  out.wall = bench_median(w);
  out.user = bench_median(u);
  out.sys = bench_median(s);
  return out;
}

std::string bench_self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) bench_die("cannot find this program's path");
  return std::string(buf, static_cast<size_t>(n));
}

std::string bench_absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) bench_die("getcwd failed");
  return std::string(cwd) + "/" + path;
}

void bench_mkdir(const std::string& path) {
  std::string cmd = "mkdir -p '" + path + "'";
  if (std::system(cmd.c_str()) != 0) bench_die("cannot make " + path);
}

bool bench_have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// File syscalls in an `strace -c` summary: data moved, positions set, data synced.
long bench_strace_calls(const std::string& path) {
  static const char* const names[] = {"read",  "write",  "pread64", "pwrite64",  "lseek",
                                      "readv", "writev", "fsync",   "fdatasync", "msync"};
  std::ifstream in(path);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> tok;
    for (std::string t; ls >> t;) tok.push_back(t);
    if (tok.size() < 5) continue;
    for (const char* n : names)
      if (tok.back() == n) total += std::atol(tok[3].c_str());
  }
  return total;
}

std::map<std::string, long> bench_read_result(const std::string& path) {
  std::map<std::string, long> out;
  std::ifstream in(path);
  std::string name;
  long v = 0;
  while (in >> name >> v) out[name] = v;
  return out;
}

// ---- Child modes.

long bench_counts[PLAT_ALLOC + 1];

plat_verdict bench_count_op(plat_op op, void*) {
  ++bench_counts[op];
  return PLAT_PROCEED;
}

int bench_count_mode(const std::string& dir, const std::string& result) {
  if (chdir(dir.c_str()) != 0) return 2;
  plat_set_hook(bench_count_op, nullptr);
  char name[] = "tollack";
  char* argv[] = {name, nullptr};
  int status = purge_main(1, argv);
  plat_flush_out();
  plat_set_hook(nullptr, nullptr);
  std::ofstream out(result);
  out << "index_seek " << bench_counts[PLAT_SEEK] << "\nindex_read " << bench_counts[PLAT_READ]
      << "\nindex_write " << bench_counts[PLAT_WRITE] << "\nindex_writeback "
      << bench_counts[PLAT_WRITEBACK] << "\ndata_seek " << bench_counts[PLAT_STREAM_SEEK]
      << "\ndata_read " << bench_counts[PLAT_STREAM_READ] << "\nstatus " << status << "\n";
  return out ? 0 : 2;
}

// A retention run: the tollack program with a policy file, and the rules it gives every folder
// (the age from the policy, or the default 90 days), from which the bench works out what it
// must leave.
struct bench_policy {
  const char* text;  // the policy file
  uint16_t days;
  int32_t max, min;  // -1: not set
};

// The tollack program with --policy FILE (written into the work directory) on the tollack index.
class bench_policy_engine final : public bench_engine {
 public:
  bench_policy_engine(const char* name, const char* label, bench_policy policy)
      : name_(name), label_(label), policy_(policy) {}
  const char* name() const override { return name_; }
  const char* label() const override { return label_; }
  const char* store() const override { return "tollack"; }
  const bench_policy& policy() const { return policy_; }
  bool load(const std::string& path, const std::vector<bench_pair>& pairs) override {
    return bench_cb_engine()->load(path, pairs);
  }
  int64_t purge(const std::string&, plat_stream*, const date_rec*) override { return -1; }
  bool dump(const std::string& path, std::vector<bench_pair>* out) override {
    return bench_cb_engine()->dump(path, out);
  }

 private:
  const char* name_;
  const char* label_;
  bench_policy policy_;
};

bench_policy_engine* bench_policy_max() {
  static bench_policy_engine e("ret-max", "tollack, * max 5000", {"* max 5000\n", 90, 5000, -1});
  return &e;
}

bench_policy_engine* bench_policy_min() {
  static bench_policy_engine e("ret-min", "tollack, * days 60 min 20",
                               {"* days 60 min 20\n", 60, -1, 20});
  return &e;
}

const bench_policy_engine* bench_as_policy(const bench_engine* e) {
  if (e == bench_policy_max()) return bench_policy_max();
  if (e == bench_policy_min()) return bench_policy_min();
  return nullptr;
}

// The rows that run the tollack program on msgbase.idx.
bool bench_is_program(const bench_engine* e) {
  return e == bench_cb_engine() || bench_as_policy(e) != nullptr;
}

// The purge rows: the tollack program, its retention runs, the floors; then the peers, Berkeley
// DB with its log before the rows without it.
std::vector<bench_engine*> bench_purge_engines() {
  std::vector<bench_engine*> all = {bench_cb_engine(),
                                    bench_policy_max(),
                                    bench_policy_min(),
                                    bench_floor_engine(true),
                                    bench_floor_engine(false),
                                    bench_sqlite_engine(),
                                    bench_sqlite_delete_engine(),
                                    bench_lmdb_engine()};
  for (bool txn : {true, false})
    for (uint32_t page : {512u, 4096u})
      for (bool big : {false, true}) all.push_back(bench_bdb_engine(page, big, txn));
  return all;
}

bool bench_is_peer(const bench_engine* e) {
  return !bench_is_program(e) && e != bench_floor_engine(true) && e != bench_floor_engine(false);
}

// The index work rows: the library with the purge's pool and with idxtool's, then the peers.
std::vector<bench_engine*> bench_index_engines() {
  return {bench_cb_engine(), bench_cb16_engine(), bench_sqlite_engine(), bench_lmdb_engine(),
          bench_bdb_engine(512, false, false)};
}

bool bench_is_bdb(const bench_engine* e) {
  return std::strncmp(e->name(), "bdb", 3) == 0;
}

// ---- The benchmark.

struct bench_options {
  std::string tollack = "build/default/tollack";
  std::string idxtool = "build/default/idxtool";
  std::string sqlite3 = "sqlite3";  // looked up on PATH unless a path is given
  std::string work = "build/bench/data";
  std::vector<int32_t> sizes = {10000, 100000, 1000000};
  int reps = 5;
  int index_reps = 3;
  int32_t index_max = 1000000;  // the index work and the load take hours beyond: not timed there
  bool strace = true;
  int32_t strace_max = 100000;  // strace slows a run twentyfold: larger bases are not traced
  bool index = true;
  bool load = true;   // idxtool load against .import; off when either program is missing
  std::string peers;  // the directory of the peer programs: this program's own
};

// The sizes the targets are set for; larger ones are shown beside them.
constexpr int32_t bench_target_max = 1000000;

// Writes out every changed file of the file system that holds dir, before a timed run: the copy
// just placed, and what the previous run renamed, wrote or removed.
void bench_settle(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) bench_die("cannot sync the file system of " + dir);
  close(fd);
}

struct bench_purge_result {
  bench_summary s;
  long syscalls = -1;  // file syscalls of one run under strace, -1 when not counted
  bool same = true;    // left the pairs tollack leaves
  bool report = true;  // printed the report tollack prints (nothing, for the floor)
};

struct bench_size_result {
  int32_t n = 0;
  std::map<std::string, bench_purge_result> purge;
  std::map<std::string, bench_index_times> index;
  double load = 0, import = 0;         // medians: idxtool load, sqlite3 .import; 0 when not run
  std::map<std::string, long> counts;  // the counting run of the tollack purge
  long deleted = 0;
  std::map<std::string, long> retention_deleted;  // what each retention run must delete
  bool same = true;
};

std::string bench_store_name(const bench_engine* e) {
  return bench_is_program(e) ? "msgbase.idx" : std::string("store.") + e->name();
}

// Keys are compared folded: an index keeps one text for adjacent keys that compare equal.
bool bench_same(const std::vector<bench_pair>& a, const std::vector<bench_pair>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (bench_key_compare(a[i].key.data(), a[i].key.size(), b[i].key.data(), b[i].key.size()) !=
            0 ||
        a[i].item != b[i].item) {
      std::fprintf(stderr, "first difference at pair %zu: '%s' %d against '%s' %d\n", i,
                   a[i].key.c_str(), a[i].item, b[i].key.c_str(), b[i].item);
      return false;
    }
  return a.size() == b.size();
}

std::string bench_slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The report lines of a tollack run: its output without the five lines before the scan
// (banner, cutoff, a blank line) and the closing count. False when the output is not so made.
bool bench_report_part(const std::string& text, std::string* report) {
  size_t start = 0;
  for (int line = 0; line < 5; ++line) {
    start = text.find('\n', start);
    if (start == std::string::npos) return false;
    ++start;
  }
  if (text.size() < start + 1 || text.back() != '\n') return false;
  size_t last = text.rfind('\n', text.size() - 2);
  size_t end = last == std::string::npos || last < start ? start : last + 1;
  if (text.compare(end, 8, "Deleted ") != 0) return false;
  *report = text.substr(start, end - start);
  return true;
}

// Lines KEY<TAB>ITEM in the given order, read alike by idxtool and by the sqlite3 shell: keys
// must be printable ASCII without backslash, tab or double quote.
void bench_write_pairs(const std::string& path, const std::vector<bench_pair>& pairs) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) bench_die("cannot write " + path);
  for (const bench_pair& p : pairs) {
    for (char c : p.key)
      if (c < 0x20 || c > 0x7e || c == '\\' || c == '"') bench_die("a key needs escaping");
    std::fprintf(f, "%s\t%d\n", p.key.c_str(), p.item);
  }
  if (std::fclose(f) != 0) bench_die("cannot write " + path);
}

// idxtool load against the sqlite3 shell's .import of the same lines into the same table as the
// SQLite engine's, in rounds; both stores are checked against the pairs afterwards.
void bench_load_rounds(const bench_options& opt, const std::string& dir,
                       const std::vector<bench_pair>& shuffled, const bench_base& base,
                       bench_size_result* res) {
  std::string pairs = dir + "/pairs.tsv", idx = dir + "/load.idx", db = dir + "/load.sqlite";
  bench_write_pairs(pairs, shuffled);
  std::vector<double> load, import;
  for (int r = 0; r < opt.index_reps; ++r) {
    std::fprintf(stderr, "[%d threads] idxtool load and .import, round %d of %d\n", res->n, r + 1,
                 opt.index_reps);
    bench_remove(idx);
    if (bench_spawn({opt.idxtool, "create", idx, "512"}, dir).status != 0)
      bench_die("idxtool create failed");
    bench_settle(dir);
    bench_run one = bench_spawn({opt.idxtool, "load", idx}, dir, "", pairs);
    if (one.status != 0) bench_die("idxtool load failed with status " + std::to_string(one.status));
    load.push_back(one.wall);
    bench_remove(db);
    if (!bench_sqlite_engine()->load(db, {})) bench_die("cannot make the table for .import");
    bench_settle(dir);
    one = bench_spawn({opt.sqlite3, db, ".mode tabs", ".import " + pairs + " idx"}, dir);
    if (one.status != 0)
      bench_die("sqlite3 .import failed with status " + std::to_string(one.status));
    import.push_back(one.wall);
  }
  std::vector<bench_pair> held;
  if (!bench_cb_engine()->dump(idx, &held) || !bench_same(held, base.pairs))
    bench_die("idxtool load did not leave the pairs");
  if (!bench_sqlite_engine()->dump(db, &held) || !bench_same(held, base.pairs))
    bench_die(".import did not leave the pairs");
  bench_remove(idx);
  bench_remove(db);
  bench_remove(pairs);
  res->load = bench_median(load);
  res->import = bench_median(import);
}

// The pairs a retention run must leave: per folder, the threads ranked newest first by (day,
// time), day 0 before any date, then by the larger item; a thread goes when it ranks past max,
// or when it is dated before today - days and ranks past min; never with day 0.
std::vector<bench_pair> bench_retention_left(const bench_base& base, const std::string& data,
                                             const bench_policy& policy) {
  const std::string bytes = bench_slurp(data);
  auto field = [&](int32_t item, size_t at) {
    size_t p = static_cast<size_t>(item) + 2 + at;
    if (p + 2 > bytes.size()) bench_die("a record lies past the end of msgbase.dat");
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[p]) | static_cast<uint8_t>(bytes[p + 1])
                                                                      << 8);
  };
  struct thread {
    uint64_t when;  // day * 65536 + time, day 0 above every date
    int32_t item;
    size_t pair;
  };
  std::map<int16_t, std::vector<thread>> folders;
  for (size_t i = 0; i < base.pairs.size(); ++i) {
    const int32_t item = base.pairs[i].item;
    const uint16_t day = field(item, 4), time = field(item, 6);
    const uint64_t when = (day == 0 ? uint64_t{0x10000} : day) * 0x10000u + time;
    folders[static_cast<int16_t>(field(item, 0))].push_back({when, item, i});
  }
  const date_rec today = [] {
    date_rec d{};
    date_now(&d);
    return d;
  }();
  const int32_t cutoff = std::max(1, static_cast<int32_t>(today.daynum) - policy.days);
  std::vector<bool> goes(base.pairs.size(), false);
  for (auto& [folder, threads] : folders) {
    std::sort(threads.begin(), threads.end(), [](const thread& a, const thread& b) {
      return a.when != b.when ? a.when > b.when : a.item > b.item;
    });
    for (size_t rank = 0; rank < threads.size(); ++rank) {
      const uint64_t day = threads[rank].when >> 16;
      if (day == 0x10000u) continue;
      const bool past_max = policy.max >= 0 && rank >= static_cast<size_t>(policy.max);
      const bool past_min = policy.min < 0 || rank >= static_cast<size_t>(policy.min);
      const bool old = static_cast<int32_t>(day) < cutoff;
      goes[threads[rank].pair] = past_max || (old && past_min);
    }
  }
  std::vector<bench_pair> left;
  for (size_t i = 0; i < base.pairs.size(); ++i)
    if (!goes[i]) left.push_back(base.pairs[i]);
  return left;
}

bench_size_result bench_one_size(const bench_options& opt, int32_t n) {
  bench_size_result res;
  res.n = n;
  std::string dir = opt.work + "/" + std::to_string(n);
  std::string run = dir + "/run";
  bench_mkdir(run);
  std::fprintf(stderr, "[%d threads] generating\n", n);
  bench_base base = bench_generate(dir, n, static_cast<uint32_t>(n));
  res.deleted = static_cast<long>(base.pairs.size() - base.survivors.size());
  std::string data = dir + "/msgbase.dat";
  bench_remove(run + "/msgbase.dat");
  if (symlink(data.c_str(), (run + "/msgbase.dat").c_str()) != 0) bench_die("symlink failed");
  std::string self = bench_self();
  const std::vector<bench_engine*> engines = bench_purge_engines();

  // Every store is loaded first; then the repetitions run in rounds, each engine once a round,
  // so that a machine that is busier for a while weighs on every engine alike.
  auto orig = [&](const bench_engine* e) { return dir + "/orig." + e->store(); };
  auto store = [&](const bench_engine* e) { return run + "/" + bench_store_name(e); };
  auto left_of = [&](const bench_engine* e) {
    return bench_is_program(e) ? run + "/left." + e->name() : store(e);
  };
  auto purge_argv = [&](const bench_engine* e) {
    if (std::strcmp(e->name(), "tollack") == 0) return std::vector<std::string>{opt.tollack};
    if (bench_as_policy(e))
      return std::vector<std::string>{opt.tollack, "--policy", dir + "/policy." + e->name()};
    return std::vector<std::string>{opt.peers + "/" + e->program(), e->name(), store(e), data,
                                    run + "/result"};
  };
  for (const bench_engine* e : engines)
    if (const bench_policy_engine* p = bench_as_policy(e)) {
      std::ofstream policy(dir + "/policy." + e->name(), std::ios::binary);
      policy << p->policy().text;
      if (!policy.flush()) bench_die(std::string("cannot write the policy of ") + e->name());
    }
  std::map<std::string, bool> loaded;
  for (bench_engine* e : engines) {
    if (loaded[e->store()]) continue;
    loaded[e->store()] = true;
    std::fprintf(stderr, "[%d threads] %s: load\n", n, e->store());
    if (!e->load(orig(e), base.pairs)) bench_die(std::string("cannot load ") + e->store());
    std::vector<bench_pair> held;
    if (!e->dump(orig(e), &held) || !bench_same(held, base.pairs))
      bench_die(std::string(e->store()) + " does not hold the pairs it was loaded with");
  }
  std::map<std::string, std::vector<bench_run>> runs;
  for (int r = 0; r < opt.reps; ++r) {
    std::fprintf(stderr, "[%d threads] purge round %d of %d\n", n, r + 1, opt.reps);
    for (bench_engine* e : engines) {
      if (!e->place(orig(e), store(e)))
        bench_die(std::string("cannot copy the store of ") + e->name());
      bench_settle(run);
      bench_run one = bench_spawn(purge_argv(e), run);
      if (one.status != 0)
        bench_die(std::string(e->name()) + " purge failed with status " +
                  std::to_string(one.status));
      runs[e->name()].push_back(one);
      // The program's rows share msgbase.idx: what each left is kept aside for the checks.
      if (bench_is_program(e) && std::rename(store(e).c_str(), left_of(e).c_str()) != 0)
        bench_die(std::string("cannot keep what ") + e->name() + " left");
    }
  }

  // What the last round left, then a run of each with its output kept: every engine must leave
  // the pairs tollack leaves and print the report lines tollack prints, in the same order. A
  // retention run must leave the pairs worked out here from the records, print as its last line
  // the count of those it deleted, and leave an index that `tollack --check` passes.
  std::vector<bench_pair> tollack_left;
  std::string tollack_report;
  for (bench_engine* e : engines) {
    std::string name = e->name();
    bench_purge_result pr;
    pr.s = bench_summarise(runs[name]);
    std::vector<bench_pair> left;
    if (!e->dump(left_of(e), &left)) bench_die("cannot read back " + name);
    const bench_policy_engine* policy = bench_as_policy(e);
    std::vector<bench_pair> expected;
    if (policy) {
      expected = bench_retention_left(base, data, policy->policy());
      res.retention_deleted[name] = static_cast<long>(base.pairs.size() - expected.size());
      if (!bench_same(left, expected)) {
        std::fprintf(stderr, "%s left %zu pairs, %zu expected\n", name.c_str(), left.size(),
                     expected.size());
        pr.same = false;
      }
      if (std::rename(left_of(e).c_str(), store(e).c_str()) != 0 ||
          bench_spawn({opt.tollack, "--check"}, run).status != 0) {
        std::fprintf(stderr, "tollack --check fails after %s\n", name.c_str());
        pr.same = false;
      }
    } else if (name == "tollack") {
      tollack_left = left;
      if (!bench_same(left, base.survivors)) {
        std::fprintf(stderr, "tollack left %zu pairs, %zu expected\n", left.size(),
                     base.survivors.size());
        pr.same = false;
      }
    } else if (!bench_same(left, tollack_left)) {
      std::fprintf(stderr, "%s left %zu pairs, tollack %zu\n", name.c_str(), left.size(),
                   tollack_left.size());
      pr.same = false;
    }
    std::string out = run + "/report." + name;
    if (!e->place(orig(e), store(e))) bench_die("cannot copy " + orig(e));
    if (bench_spawn(purge_argv(e), run, out).status != 0) bench_die(name + " purge failed");
    std::string text = bench_slurp(out);
    bench_remove(out);
    if (policy) {
      const std::string count =
          "Deleted " + std::to_string(res.retention_deleted[name]) + " messages total...\n";
      pr.report = text.size() >= count.size() &&
                  text.compare(text.size() - count.size(), count.size(), count) == 0 &&
                  (text.size() == count.size() || text[text.size() - count.size() - 1] == '\n');
      if (!pr.report)
        std::fprintf(stderr, "%s's output does not end in \"%s\"\n", name.c_str(),
                     count.substr(0, count.size() - 1).c_str());
    } else if (name == "tollack") {
      pr.report = bench_report_part(text, &tollack_report);
      if (!pr.report) std::fprintf(stderr, "tollack's output is not banner, report, count\n");
    } else {
      pr.report = e->reports() ? text == tollack_report : text.empty();
      if (!pr.report)
        std::fprintf(stderr, "%s printed %zu bytes of report, tollack %zu\n", name.c_str(),
                     text.size(), tollack_report.size());
    }
    if (name == "tollack") {
      if (!e->place(orig(e), store(e))) bench_die("cannot copy " + orig(e));
      bench_spawn({self, "--count", run, run + "/result"}, run);
      res.counts = bench_read_result(run + "/result");
    }
    if (opt.strace && n <= opt.strace_max) {
      if (!e->place(orig(e), store(e))) bench_die("cannot copy " + orig(e));
      std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", run + "/strace"};
      std::vector<std::string> argv = purge_argv(e);
      traced.insert(traced.end(), argv.begin(), argv.end());
      if (bench_spawn(traced, run).status == 0) pr.syscalls = bench_strace_calls(run + "/strace");
    }
    res.same = res.same && pr.same && pr.report;
    res.purge[name] = pr;
  }

  if (!opt.index || n > opt.index_max) return res;
  std::vector<bench_pair> insert = base.pairs, removal = base.pairs;
  std::mt19937 rng(static_cast<uint32_t>(n) + 7);
  std::shuffle(insert.begin(), insert.end(), rng);
  std::shuffle(removal.begin(), removal.end(), rng);
  std::map<std::string, std::vector<bench_index_times>> times;
  for (int r = 0; r < opt.index_reps; ++r) {
    std::fprintf(stderr, "[%d threads] index work, round %d of %d\n", n, r + 1, opt.index_reps);
    for (bench_engine* e : bench_index_engines()) {
      bench_index_times t;
      std::string path = dir + "/work." + e->name();
      if (!e->index_work(path, insert, removal, &t))
        bench_die(std::string(e->name()) + " index work failed");
      bench_remove(path);
      times[e->name()].push_back(t);
    }
  }
  for (auto& [name, ts] : times) {
    std::vector<double> ins, scan, del;
    for (const bench_index_times& t : ts) {
      ins.push_back(t.insert);
      scan.push_back(t.scan);
      del.push_back(t.remove);
    }
    res.index[name] = {bench_median(ins), bench_median(scan), bench_median(del)};
  }
  if (opt.load) bench_load_rounds(opt, dir, insert, base, &res);
  return res;
}

double bench_ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

// The start-up of a program: an empty run of it (started, linked, returned at once), timed as
// the purges are.
struct bench_startup {
  std::string label;
  std::vector<std::string> argv;
  bench_summary s;
};

constexpr int bench_startup_reps = 21;

std::vector<bench_startup> bench_startup_runs(const bench_options& opt) {
  std::vector<bench_startup> rows = {{"tollack --version", {opt.tollack, "--version"}, {}}};
  for (const bench_engine* e : bench_purge_engines()) {
    if (!e->program()) continue;
    bool seen = false;
    for (const bench_startup& r : rows) seen = seen || r.label == e->program();
    if (!seen) rows.push_back({e->program(), {opt.peers + "/" + e->program(), "--empty"}, {}});
  }
  rows.push_back({"tollack_bench (links every engine)", {bench_self(), "--empty"}, {}});
  std::vector<std::vector<bench_run>> runs(rows.size());
  // Each round starts with the next program, so that none is always the first after the sync.
  for (int r = 0; r < bench_startup_reps; ++r) {
    bench_settle(opt.work);
    for (size_t k = 0; k < rows.size(); ++k) {
      size_t i = (static_cast<size_t>(r) + k) % rows.size();
      bench_run one = bench_spawn(rows[i].argv, opt.work);
      if (one.status != 0) bench_die("an empty run of " + rows[i].label + " failed");
      runs[i].push_back(one);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) rows[i].s = bench_summarise(runs[i]);
  return rows;
}

void bench_print_startup(const std::vector<bench_startup>& rows) {
  std::printf(
      "\nStart-up of each program, an empty run (exec, dynamic linking, return from main), "
      "median of %d runs started as the purges are: tollack with --version; each peer program "
      "(the purge rows of its engine run in it) and, for comparison, the driver that links "
      "every engine, with --empty.\n\n",
      bench_startup_reps);
  std::printf("| %-34s | %8s | %8s | %8s | %7s | %7s |\n", "program", "wall ms", "user ms",
              "sys ms", "RSS MB", "anon MB");
  std::printf(
      "|------------------------------------|----------|----------|----------|---------|"
      "---------|\n");
  for (const bench_startup& r : rows)
    std::printf("| %-34s | %8.3f | %8.3f | %8.3f | %7.2f | %7.2f |\n", r.label.c_str(),
                r.s.wall * 1e3, r.s.user * 1e3, r.s.sys * 1e3,
                static_cast<double>(r.s.maxrss_kb) / 1024.0,
                r.s.anon_kb < 0 ? -1.0 : static_cast<double>(r.s.anon_kb) / 1024.0);
}

void bench_print_index(const std::vector<bench_size_result>& all) {
  const std::vector<bench_engine*> engines = bench_index_engines();
  bool index = false, load = false;
  for (const bench_size_result& r : all) {
    index = index || !r.index.empty();
    load = load || r.load > 0;
  }
  if (!index) {
    std::printf("\nIndex work in process and idxtool load: not timed at these sizes.\n");
    return;
  }
  std::printf(
      "\nIndex work in process, median seconds: insert every pair in random order, one "
      "ordered scan, delete every pair in another random order. tollack: the cb library "
      "with the purge's pool of 5 buffers of 512 bytes; cb16: as idxtool's changing commands "
      "have it (16 buffers, writes held, a block store of 64 MB); BDB: "
      "512 B pages, 20 KB cache, no environment. Ratios of cb16. Timed for bases up to the "
      "--index-max size.\n\n");
  std::printf("| %-6s | %9s |", "work", "threads");
  for (bench_engine* e : engines) std::printf(" %11s |", e->name());
  std::printf(" %8s | %8s | %8s | %8s |\n", "cb16/sql", "cb16/lm", "cb16/bdb", "t/sql");
  std::printf("|--------|-----------|");
  for (size_t i = 0; i < engines.size(); ++i) std::printf("-------------|");
  std::printf("----------|----------|----------|----------|\n");
  for (const bench_size_result& r : all) {
    if (r.index.empty()) continue;
    for (int w = 0; w < 3; ++w) {
      static const char* const works[] = {"insert", "scan", "delete"};
      auto v = [&](const char* name) {
        const bench_index_times& t = r.index.at(name);
        return w == 0 ? t.insert : (w == 1 ? t.scan : t.remove);
      };
      std::printf("| %-6s | %9d |", works[w], r.n);
      for (bench_engine* e : engines) std::printf(" %11.4f |", v(e->name()));
      std::printf(" %8.2f | %8.2f | %8.2f | %8.2f |\n", bench_ratio(v("cb16"), v("sqlite")),
                  bench_ratio(v("cb16"), v("lmdb")), bench_ratio(v("cb16"), v("bdb-512-min")),
                  bench_ratio(v("tollack"), v("sqlite")));
    }
  }
  if (!load) return;
  std::printf(
      "\nLoading an index from KEY<TAB>ITEM lines in random order, median wall seconds "
      "of the process: `idxtool create F 512` (not timed), then `idxtool load F`, "
      "against the sqlite3 shell's `.mode tabs` and `.import` into the SQLite engine's "
      "table (made beforehand, not timed); both checked against the pairs.\n\n");
  std::printf("| %9s | %12s | %12s | %8s |\n", "threads", "idxtool load", "sqlite3 .imp", "ratio");
  std::printf("|-----------|--------------|--------------|----------|\n");
  for (const bench_size_result& r : all)
    if (r.load > 0)
      std::printf("| %9d | %12.4f | %12.4f | %8.2f |\n", r.n, r.load, r.import,
                  bench_ratio(r.load, r.import));
}

// One target line: the figure, the bound, met or missed. Counts the lines of the targets proper;
// a row shown beside them (today's SQLite loop, each BDB row) is marked but not counted, and so
// is every line of a size beyond the targets'.
struct bench_tally {
  int met = 0, missed = 0;
  void line(const std::string& what, double v, const char* op, double bound, bool counted = true,
            bool beyond = false) {
    bool ok = std::strcmp(op, "<") == 0 ? v < bound : v <= bound;
    if (counted && !beyond) ++(ok ? met : missed);
    std::printf("- %s: %.2f (%s %.1f): %s%s\n", what.c_str(), v, op, bound, ok ? "met" : "MISSED",
                beyond    ? " (size beyond the targets, not counted)"
                : counted ? ""
                          : " (row shown, not counted)");
  }
};

void bench_print_targets(const std::vector<bench_size_result>& all) {
  const std::vector<bench_engine*> engines = bench_purge_engines();
  bench_tally tally;
  std::printf("\nTargets (ratios of this run's medians):\n\n");
  for (const bench_size_result& r : all) {
    const bool beyond = r.n > bench_target_max;
    const std::string size = std::to_string(r.n);
    double t = r.purge.at("tollack").s.wall;
    // The best Berkeley DB is taken among the atomic rows, since tollack's replace is atomic.
    const bench_engine* best_bdb = nullptr;
    for (const bench_engine* e : engines) {
      std::string name = e->name();
      if (!bench_is_peer(e)) continue;
      double v = r.purge.at(name).s.wall;
      if (bench_is_bdb(e) && e->atomic() && (!best_bdb || v < r.purge.at(best_bdb->name()).s.wall))
        best_bdb = e;
      bool counted = name == "sqlite-del" || name == "lmdb";
      tally.line("purge " + size + ", tollack / " + e->label(), t / v, "<=", 0.8, counted, beyond);
    }
    if (best_bdb)
      tally.line("purge " + size + ", tollack / best atomic BDB (" + best_bdb->label() + ")",
                 t / r.purge.at(best_bdb->name()).s.wall, "<=", 0.8, true, beyond);
    // The floor that reads records by system call is slower than tollack's mapping: no floor.
    tally.line("purge " + size + ", tollack / floor (mapped data)",
               t / r.purge.at("floor-map").s.wall, "<=", 1.3, true, beyond);
    tally.line("purge " + size + ", tollack / floor (pread)", t / r.purge.at("floor").s.wall,
               "<=", 1.3, false, beyond);
    for (const bench_engine* e : engines)
      if (bench_is_program(e))
        tally.line("purge " + size + ", " + e->label() + ", peak anon MB",
                   static_cast<double>(r.purge.at(e->name()).s.anon_kb) / 1024.0, "<", 8.0, true,
                   beyond);
  }
  // Cost per thread: the largest size of the targets against the smallest, counted; any larger
  // size against the smallest, shown.
  const bench_size_result* hi = nullptr;
  for (const bench_size_result& r : all)
    if (r.n <= bench_target_max && (!hi || r.n > hi->n)) hi = &r;
  if (all.size() >= 2) {
    const bench_size_result& lo = all.front();
    double per_lo = lo.purge.at("tollack").s.wall / lo.n;
    for (const bench_size_result& r : all) {
      if (&r == &lo || (&r != hi && r.n <= bench_target_max)) continue;
      double per = r.purge.at("tollack").s.wall / r.n;
      tally.line("cost per thread, " + std::to_string(r.n) + " against " + std::to_string(lo.n),
                 per / per_lo, "<=", 1.5, true, r.n > bench_target_max);
    }
  }
  for (const bench_size_result& r : all) {
    if (r.index.empty()) continue;
    const bool beyond = r.n > bench_target_max;
    const bench_index_times& cb = r.index.at("cb16");
    const bench_index_times& sql = r.index.at("sqlite");
    tally.line("insert " + std::to_string(r.n) + ", cb16 / SQLite", cb.insert / sql.insert,
               "<=", 1.0, true, beyond);
    tally.line("delete " + std::to_string(r.n) + ", cb16 / SQLite", cb.remove / sql.remove,
               "<=", 1.0, true, beyond);
    if (r.load > 0)
      tally.line("idxtool load " + std::to_string(r.n) + " / sqlite3 .import", r.load / r.import,
                 "<=", 1.0, true, beyond);
  }
  std::printf(
      "\n%d met, %d missed (the issue's targets are those at 10^4, 10^5 and 10^6; the "
      "index work and the load at 10^6).\n",
      tally.met, tally.missed);
}

void bench_print(const std::vector<bench_size_result>& all,
                 const std::vector<bench_startup>& startup) {
  const std::vector<bench_engine*> engines = bench_purge_engines();
  std::printf(
      "Purge runs, median of the rounds (each engine once a round, in turn; before each run "
      "a fresh copy of the engine's store, synced, and the file system synced, outside the "
      "timing; tollack's rows run the tollack program, each peer runs in a program of its "
      "own; BDB txn: an environment with transactions, log, locks and pool, the deletions one "
      "transaction committed durably; not atomic: no environment): wall, user "
      "and system seconds; peak RSS from wait4; peak anon and peak file-backed: the "
      "largest RssAnon and RssFile of /proc/PID/status, sampled about every millisecond "
      "from the exec to the exit (a peak shorter than that can be missed), largest over "
      "the rounds; microseconds per examined thread; system calls per examined thread: "
      "rw = reads and writes of the whole process (/proc/PID/io), file = reads, writes, "
      "seeks and syncs (strace -c, bases up to the --strace-max size), stdout writes "
      "included in both; t/eng = tollack wall / engine wall; same = left tollack's pairs "
      "and printed tollack's report lines in its order (the floors: none; a retention "
      "run: left the pairs its policy leaves, worked out by the bench from the records, "
      "printed the count of them as its last line, and `tollack --check` passes "
      "after it).\n\n");
  std::printf("| %-34s | %9s | %8s | %8s | %8s | %7s | %7s | %7s | %8s | %7s | %8s | %6s | %4s |\n",
              "engine", "threads", "wall", "user", "sys", "RSS MB", "anon MB", "file MB", "us/thr",
              "rw/thr", "file/thr", "t/eng", "same");
  std::printf(
      "|------------------------------------|-----------|----------|----------|----------|---------"
      "|---"
      "------|---------|----------|---------|----------|--------|------|\n");
  for (const bench_size_result& r : all) {
    double t = r.purge.at("tollack").s.wall;
    for (const bench_engine* e : engines) {
      const bench_purge_result& p = r.purge.at(e->name());
      auto per = [&](long calls) {
        if (calls < 0) return std::string("-");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(calls) / r.n);
        return std::string(buf);
      };
      auto mb = [](long kb) { return kb < 0 ? -1.0 : static_cast<double>(kb) / 1024.0; };
      std::printf(
          "| %-34s | %9d | %8.4f | %8.4f | %8.4f | %7.2f | %7.2f | %7.2f | %8.3f | %7s | "
          "%8s | %6.2f | %4s |\n",
          e->label(), r.n, p.s.wall, p.s.user, p.s.sys, mb(p.s.maxrss_kb), mb(p.s.anon_kb),
          mb(p.s.file_kb), p.s.wall * 1e6 / r.n, per(p.s.syscalls).c_str(), per(p.syscalls).c_str(),
          bench_ratio(t, p.s.wall), p.same && p.report ? "yes" : "NO");
    }
  }

  std::printf(
      "\nThreads deleted by the purge with the default age and by the retention runs "
      "(each as the bench works it out from the records, and as the run printed it):\n\n");
  std::printf("| %9s | %9s |", "threads", "default");
  for (const bench_engine* e : engines)
    if (bench_as_policy(e)) std::printf(" %25s |", e->label());
  std::printf("\n|-----------|-----------|");
  for (const bench_engine* e : engines)
    if (bench_as_policy(e)) std::printf("---------------------------|");
  std::printf("\n");
  for (const bench_size_result& r : all) {
    std::printf("| %9d | %9ld |", r.n, r.deleted);
    for (const bench_engine* e : engines)
      if (bench_as_policy(e)) std::printf(" %25ld |", r.retention_deleted.at(e->name()));
    std::printf("\n");
  }

  bench_print_startup(startup);
  bench_print_index(all);

  std::printf("\nThe tollack purge's platform calls per examined thread (counting run; %s):\n\n",
              "index seeks, block reads and writes as the library asks for them; write-backs of "
              "held blocks, one system call each; data-file seeks and reads");
  std::printf("| %9s | %8s | %8s | %8s | %8s | %8s | %8s | %9s |\n", "threads", "deleted", "i.seek",
              "i.read", "i.write", "d.seek", "d.read", "i.wb");
  std::printf(
      "|-----------|----------|----------|----------|----------|----------|----------|------"
      "-----|\n");
  for (const bench_size_result& r : all) {
    auto c = [&](const char* k) {
      auto it = r.counts.find(k);
      return it == r.counts.end() ? 0.0 : static_cast<double>(it->second) / r.n;
    };
    std::printf("| %9d | %8ld | %8.3f | %8.3f | %8.3f | %8.3f | %8.3f | %9.3f |\n", r.n, r.deleted,
                c("index_seek"), c("index_read"), c("index_write"), c("data_seek"), c("data_read"),
                c("index_writeback"));
  }

  bench_print_targets(all);
}

[[noreturn]] void bench_usage() {
  bench_die(
      "usage: tollack_bench [--tollack PATH] [--idxtool PATH] [--sqlite3 PATH] [--work DIR] "
      "[--sizes N,N,..] [--large] [--reps R] [--index-reps R] [--index-max N] [--no-strace] "
      "[--no-index] [--strace-max N]");
}

// The program's path: as given when it names a directory, otherwise looked up on PATH.
std::string bench_find(const std::string& program) {
  if (program.find('/') != std::string::npos) return bench_absolute(program);
  std::string cmd = "command -v '" + program + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return program;
  char buf[4096] = {0};
  std::string path = std::fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path.empty() ? program : path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--empty") return 0;
  if (args.size() == 3 && args[0] == "--count") return bench_count_mode(args[1], args[2]);

  bench_options opt;
  bool large = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    if (a == "--tollack" && more)
      opt.tollack = args[++i];
    else if (a == "--idxtool" && more)
      opt.idxtool = args[++i];
    else if (a == "--sqlite3" && more)
      opt.sqlite3 = args[++i];
    else if (a == "--work" && more)
      opt.work = args[++i];
    else if (a == "--reps" && more)
      opt.reps = std::max(1, std::atoi(args[++i].c_str()));
    else if (a == "--index-reps" && more)
      opt.index_reps = std::max(1, std::atoi(args[++i].c_str()));
    else if (a == "--no-strace")
      opt.strace = false;
    else if (a == "--no-index")
      opt.index = false;
    else if (a == "--strace-max" && more)
      opt.strace_max = std::atoi(args[++i].c_str());
    else if (a == "--index-max" && more)
      opt.index_max = std::atoi(args[++i].c_str());
    else if (a == "--large")
      large = true;
    else if (a == "--sizes" && more) {
      opt.sizes.clear();
      std::stringstream ss(args[++i]);
      for (std::string s; std::getline(ss, s, ',');) opt.sizes.push_back(std::atoi(s.c_str()));
    } else
      bench_usage();
  }
  // A base of 10^7 threads: msgbase.dat of 1.6 GB; see docs/performance.md for the disk it takes.
  if (large) opt.sizes.push_back(10000000);
  std::sort(opt.sizes.begin(), opt.sizes.end());
  opt.sizes.erase(std::unique(opt.sizes.begin(), opt.sizes.end()), opt.sizes.end());
  if (opt.sizes.empty() || opt.sizes.front() <= 0) bench_usage();
  opt.tollack = bench_absolute(opt.tollack);
  opt.idxtool = bench_absolute(opt.idxtool);
  opt.sqlite3 = bench_find(opt.sqlite3);
  opt.work = bench_absolute(opt.work);
  if (access(opt.tollack.c_str(), X_OK) != 0) bench_die("no tollack program at " + opt.tollack);
  const std::string self = bench_self();
  opt.peers = self.substr(0, self.rfind('/'));
  for (const bench_engine* e : bench_purge_engines())
    if (e->program() && access((opt.peers + "/" + e->program()).c_str(), X_OK) != 0)
      bench_die(std::string("no ") + e->program() + " beside this program in " + opt.peers);
  if (access(opt.idxtool.c_str(), X_OK) != 0 || access(opt.sqlite3.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no idxtool at %s or no sqlite3 shell at %s: the load is not timed\n",
                 opt.idxtool.c_str(), opt.sqlite3.c_str());
    opt.load = false;
  }
  if (opt.strace && !bench_have("strace")) {
    std::fprintf(stderr, "strace not found: file syscalls are not counted\n");
    opt.strace = false;
  }

  bench_launcher_start();
  bench_mkdir(opt.work);
  std::fprintf(stderr, "start-up of each program\n");
  const std::vector<bench_startup> startup = bench_startup_runs(opt);
  std::vector<bench_size_result> all;
  bool same = true;
  for (int32_t n : opt.sizes) {
    all.push_back(bench_one_size(opt, n));
    same = same && all.back().same;
  }
  bench_print(all, startup);
  if (!same)
    std::printf("\nENGINES DISAGREE on the pairs left or the report printed by the purge\n");
  return same ? 0 : 1;
}
