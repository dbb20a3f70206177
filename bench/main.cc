// tollack_bench: the purge by the tollack program beside the same purge loop on SQLite, LMDB and
// Berkeley DB, and the index work alone on every engine, over generated message bases of several
// sizes. Prints one table of medians and ratios, then the purge's resources and file operations.
//
//   tollack_bench [--tollack PATH] [--work DIR] [--sizes N,N,..] [--reps R] [--index-reps R]
//                 [--no-strace]
// Internal modes, run as child processes so that each purge is measured alone:
//   tollack_bench --peer ENGINE STORE DATAFILE RESULT   the purge loop on a peer's store
//   tollack_bench --count DIR RESULT                    the tollack purge with file operations counted
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
  long maxrss_kb = 0;
  long syscr = -1, syscw = -1;  // read and write system calls (/proc/PID/io), -1 unknown
  int status = -1;
};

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

// Runs argv in dir with standard output on /dev/null; wall time from fork to reaping, the rest
// from wait4.
bench_run bench_spawn_here(const std::vector<std::string>& argv, const std::string& dir) {
  bench_run r;
  double t0 = bench_now();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return r;
  r.wall = bench_now() - t0;
  bench_proc_io(pid, &r);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.user = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6;
  r.sys = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6;
  r.maxrss_kb = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A forked child starts with its parent's resident pages, and ru_maxrss keeps them. So the runs
// are started by a launcher forked while this program is still small; it takes requests (the
// directory, then the arguments) on one pipe and answers with the run's figures on another.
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
    if (words.size() >= 2)
      r = bench_spawn_here(std::vector<std::string>(words.begin() + 1, words.end()), words[0]);
    if (!bench_write_all(rep[1], &r, sizeof r)) _exit(1);
  }
}

bench_run bench_spawn(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<std::string> words = {dir};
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

struct bench_summary {  // medians over the repetitions; the largest peak; the last run's calls
  double wall = 0, user = 0, sys = 0;
  long maxrss_kb = 0;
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
  static const char* const names[] = {"read",  "write",  "pread64", "pwrite64", "lseek",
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
      << bench_counts[PLAT_WRITEBACK] << "\ndata_seek "
      << bench_counts[PLAT_STREAM_SEEK] << "\ndata_read " << bench_counts[PLAT_STREAM_READ]
      << "\nstatus " << status << "\n";
  return out ? 0 : 2;
}

bench_engine* bench_engine_named(const std::string& name) {
  for (bench_engine* e : {bench_cb_engine(), bench_sqlite_engine(), bench_lmdb_engine(),
                          bench_bdb_engine()})
    if (name == e->name()) return e;
  bench_die("no engine " + name);
}

int bench_peer_mode(const std::string& engine, const std::string& store, const std::string& data,
                    const std::string& result) {
  plat_stream* s = plat_stream_open(data.c_str());
  if (!s) return 2;
  date_rec cutoff = bench_cutoff();
  int64_t deleted = bench_engine_named(engine)->purge(store, s, &cutoff);
  plat_stream_close(s);
  plat_flush_out();
  std::ofstream out(result);
  out << "deleted " << deleted << "\n";
  return deleted >= 0 && out ? 0 : 2;
}

// ---- The benchmark.

struct bench_options {
  std::string tollack = "build/default/tollack";
  std::string work = "build/bench/data";
  std::vector<int32_t> sizes = {10000, 100000, 1000000};
  int reps = 5;
  int index_reps = 3;
  bool strace = true;
  int32_t strace_max = 100000;  // strace slows a run twentyfold: larger bases are not traced
  bool index = true;
};

struct bench_purge_result {
  bench_summary s;
  long syscalls = -1;  // file syscalls of one run under strace, -1 when not counted
};

struct bench_size_result {
  int32_t n = 0;
  std::map<std::string, bench_purge_result> purge;
  std::map<std::string, bench_index_times> index;
  std::map<std::string, long> counts;  // the counting run of the tollack purge
  long deleted = 0;
  bool same = true;
};

const char* const bench_engines[] = {"tollack", "sqlite", "lmdb", "bdb"};

std::string bench_store_name(const std::string& engine) {
  return engine == "tollack" ? "msgbase.idx" : "store." + engine;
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

  // Every engine is loaded first; then the repetitions run in rounds, each engine once a round,
  // so that a machine that is busier for a while weighs on every engine alike.
  auto purge_argv = [&](const std::string& e) {
    if (e == "tollack") return std::vector<std::string>{opt.tollack};
    return std::vector<std::string>{self, "--peer", e, run + "/" + bench_store_name(e), data,
                                    run + "/result"};
  };
  for (const char* engine : bench_engines) {
    std::string e = engine;
    std::string orig = dir + "/orig." + e;
    std::fprintf(stderr, "[%d threads] %s: load\n", n, engine);
    if (!bench_engine_named(e)->load(orig, base.pairs)) bench_die("cannot load " + e);
    std::vector<bench_pair> loaded;
    if (!bench_engine_named(e)->dump(orig, &loaded) || !bench_same(loaded, base.pairs))
      bench_die(e + " does not hold the pairs it was loaded with");
  }
  std::map<std::string, std::vector<bench_run>> runs;
  for (int r = 0; r < opt.reps; ++r) {
    std::fprintf(stderr, "[%d threads] purge round %d of %d\n", n, r + 1, opt.reps);
    for (const char* engine : bench_engines) {
      std::string e = engine;
      if (!bench_copy_file(dir + "/orig." + e, run + "/" + bench_store_name(e)))
        bench_die("cannot copy the store of " + e);
      bench_run one = bench_spawn(purge_argv(e), run);
      if (one.status != 0) bench_die(e + " purge failed with status " + std::to_string(one.status));
      runs[e].push_back(one);
    }
  }

  std::vector<bench_pair> tollack_left;
  for (const char* engine : bench_engines) {
    std::string e = engine;
    std::string orig = dir + "/orig." + e, store = run + "/" + bench_store_name(e);
    std::vector<std::string> argv = purge_argv(e);
    bench_purge_result pr;
    pr.s = bench_summarise(runs[e]);
    std::vector<bench_pair> left;
    if (!bench_engine_named(e)->dump(store, &left)) bench_die("cannot read back " + e);
    if (e == "tollack") {
      tollack_left = left;
      if (!bench_same(left, base.survivors)) {
        std::fprintf(stderr, "tollack left %zu pairs, %zu expected\n", left.size(),
                     base.survivors.size());
        res.same = false;
      }
      if (!bench_copy_file(orig, store)) bench_die("cannot copy " + orig);
      bench_spawn({self, "--count", run, run + "/result"}, run);
      res.counts = bench_read_result(run + "/result");
    } else if (!bench_same(left, tollack_left)) {
      std::fprintf(stderr, "%s left %zu pairs, tollack %zu\n", engine, left.size(),
                   tollack_left.size());
      res.same = false;
    }
    if (opt.strace && n <= opt.strace_max) {
      if (!bench_copy_file(orig, store)) bench_die("cannot copy " + orig);
      std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", run + "/strace"};
      traced.insert(traced.end(), argv.begin(), argv.end());
      if (bench_spawn(traced, run).status == 0) pr.syscalls = bench_strace_calls(run + "/strace");
    }
    res.purge[e] = pr;
  }

  std::vector<bench_pair> insert = base.pairs, removal = base.pairs;
  std::mt19937 rng(static_cast<uint32_t>(n) + 7);
  std::shuffle(insert.begin(), insert.end(), rng);
  std::shuffle(removal.begin(), removal.end(), rng);
  for (const char* engine : bench_engines) {
    if (!opt.index) {
      res.index[engine] = {};
      continue;
    }
    std::fprintf(stderr, "[%d threads] %s: index work\n", n, engine);
    std::vector<double> ins, scan, del;
    for (int r = 0; r < opt.index_reps; ++r) {
      bench_index_times t;
      std::string path = dir + "/work." + engine;
      if (!bench_engine_named(engine)->index_work(path, insert, removal, &t))
        bench_die(std::string(engine) + " index work failed");
      bench_remove(path);
      ins.push_back(t.insert);
      scan.push_back(t.scan);
      del.push_back(t.remove);
    }
    res.index[engine] = {bench_median(ins), bench_median(scan), bench_median(del)};
  }
  return res;
}

void bench_row(const char* workload, int32_t n, const double v[4]) {
  std::printf("| %-7s | %9d |", workload, n);
  for (int i = 0; i < 4; ++i) std::printf(" %10.4f |", v[i]);
  for (int i = 1; i < 4; ++i) std::printf(" %6.2f |", v[i] > 0 ? v[0] / v[i] : 0.0);
  std::printf("\n");
}

void bench_print(const std::vector<bench_size_result>& all) {
  std::printf("Median seconds (tollack column: the tollack program for purge, the cb library for "
              "index work); ratio = tollack / engine.\n\n");
  std::printf("| %-7s | %9s | %10s | %10s | %10s | %10s | %6s | %6s | %6s |\n", "work", "threads",
              "tollack", "sqlite", "lmdb", "bdb", "t/sql", "t/lmdb", "t/bdb");
  std::printf("|---------|-----------|------------|------------|------------|------------|--------"
              "|--------|--------|\n");
  for (const bench_size_result& r : all) {
    double v[4];
    for (int i = 0; i < 4; ++i) v[i] = r.purge.at(bench_engines[i]).s.wall;
    bench_row("purge", r.n, v);
    for (int i = 0; i < 4; ++i) v[i] = r.index.at(bench_engines[i]).insert;
    bench_row("insert", r.n, v);
    for (int i = 0; i < 4; ++i) v[i] = r.index.at(bench_engines[i]).scan;
    bench_row("scan", r.n, v);
    for (int i = 0; i < 4; ++i) v[i] = r.index.at(bench_engines[i]).remove;
    bench_row("delete", r.n, v);
  }

  std::printf("\nPurge runs: median wall, user and system seconds, peak RSS, microseconds per "
              "examined thread; system calls per examined thread: rw = reads and writes of the "
              "whole process (/proc/PID/io), file = reads, writes, seeks and syncs (strace -c, "
              "bases up to the --strace-max size); stdout writes included in both.\n\n");
  std::printf("| %-7s | %9s | %8s | %8s | %8s | %7s | %8s | %7s | %7s | %6s |\n", "engine",
              "threads", "wall", "user", "sys", "RSS MB", "us/thr", "rw/thr", "file/thr", "same");
  std::printf("|---------|-----------|----------|----------|----------|---------|----------|-------"
              "--|---------|--------|\n");
  for (const bench_size_result& r : all)
    for (const char* e : bench_engines) {
      const bench_purge_result& p = r.purge.at(e);
      auto per = [&](long calls) {
        return calls < 0 ? std::string("-") : std::to_string(static_cast<double>(calls) / r.n).substr(0, 5);
      };
      std::printf("| %-7s | %9d | %8.4f | %8.4f | %8.4f | %7.2f | %8.3f | %7s | %7s | %6s |\n", e,
                  r.n, p.s.wall, p.s.user, p.s.sys, static_cast<double>(p.s.maxrss_kb) / 1024.0,
                  p.s.wall * 1e6 / r.n, per(p.s.syscalls).c_str(), per(p.syscalls).c_str(),
                  r.same ? "yes" : "NO");
    }

  std::printf("\nThe tollack purge's platform calls per examined thread (counting run; %s):\n\n",
              "index seeks, block reads and writes as the library asks for them; write-backs of "
              "held blocks, one system call each; data-file seeks and reads");
  std::printf("| %9s | %8s | %8s | %8s | %8s | %8s | %8s | %9s |\n", "threads", "deleted", "i.seek",
              "i.read", "i.write", "d.seek", "d.read", "i.wb");
  std::printf("|-----------|----------|----------|----------|----------|----------|----------|------"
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

  if (all.size() >= 2) {
    const bench_size_result& lo = all.front();
    const bench_size_result& hi = all.back();
    double per_lo = lo.purge.at("tollack").s.wall / lo.n, per_hi = hi.purge.at("tollack").s.wall / hi.n;
    long rss = 0;
    for (const bench_size_result& r : all) rss = std::max(rss, r.purge.at("tollack").s.maxrss_kb);
    std::printf("\nTargets at %d threads: purge ratio tollack/sqlite %.2f (<= 1.0), tollack/bdb %.2f "
                "(<= 1.0), tollack/lmdb %.2f (<= 1.5); cost per thread %d vs %d: %.2fx (<= 1.5); "
                "peak RSS %.2f MB (< 8); read and write calls per thread %.3f (<= 1.2)\n",
                hi.n, hi.purge.at("tollack").s.wall / hi.purge.at("sqlite").s.wall,
                hi.purge.at("tollack").s.wall / hi.purge.at("bdb").s.wall,
                hi.purge.at("tollack").s.wall / hi.purge.at("lmdb").s.wall, hi.n, lo.n,
                per_hi / per_lo, static_cast<double>(rss) / 1024.0,
                static_cast<double>(hi.purge.at("tollack").s.syscalls) / hi.n);
  }
}

[[noreturn]] void bench_usage() {
  bench_die("usage: tollack_bench [--tollack PATH] [--work DIR] [--sizes N,N,..] [--reps R] "
            "[--index-reps R] [--no-strace]");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--peer") return bench_peer_mode(args[1], args[2], args[3], args[4]);
  if (args.size() == 3 && args[0] == "--count") return bench_count_mode(args[1], args[2]);

  bench_options opt;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    if (a == "--tollack" && more) opt.tollack = args[++i];
    else if (a == "--work" && more) opt.work = args[++i];
    else if (a == "--reps" && more) opt.reps = std::max(1, std::atoi(args[++i].c_str()));
    else if (a == "--index-reps" && more) opt.index_reps = std::max(1, std::atoi(args[++i].c_str()));
    else if (a == "--no-strace") opt.strace = false;
    else if (a == "--no-index") opt.index = false;
    else if (a == "--strace-max" && more) opt.strace_max = std::atoi(args[++i].c_str());
    else if (a == "--sizes" && more) {
      opt.sizes.clear();
      std::stringstream ss(args[++i]);
      for (std::string s; std::getline(ss, s, ',');) opt.sizes.push_back(std::atoi(s.c_str()));
    } else bench_usage();
  }
  opt.tollack = bench_absolute(opt.tollack);
  opt.work = bench_absolute(opt.work);
  if (access(opt.tollack.c_str(), X_OK) != 0) bench_die("no tollack program at " + opt.tollack);
  if (opt.strace && !bench_have("strace")) {
    std::fprintf(stderr, "strace not found: file syscalls are not counted\n");
    opt.strace = false;
  }

  bench_launcher_start();
  std::vector<bench_size_result> all;
  bool same = true;
  for (int32_t n : opt.sizes) {
    if (n <= 0) bench_usage();
    all.push_back(bench_one_size(opt, n));
    same = same && all.back().same;
  }
  bench_print(all);
  if (!same) std::printf("\nENGINES DISAGREE on the pairs left by the purge\n");
  return same ? 0 : 1;
}
