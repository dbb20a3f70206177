// bench_sqlite, bench_lmdb, bench_bdb, bench_floor: the purge of one peer, in a program that links
// that engine alone, so that no peer pays for starting a process that links them all. The driver
// starts it once a timed run; it reads the records as the driver's own data stream and check do.
//
//   bench_PEER ENGINE STORE DATAFILE RESULT   the purge loop of ENGINE on STORE; RESULT gets
//                                             "deleted N"
//   bench_PEER --empty                        returns at once: the program's start-up alone
//
// Which engines a program holds is chosen when it is built (BENCH_PEER_SQLITE and the others).
#include <cstdio>
#include <cstring>

#include "bench/bench.h"
#include "platform/platform.h"

std::vector<bench_engine*> bench_peer_engines() {
#if defined(BENCH_PEER_SQLITE)
  return {bench_sqlite_engine(), bench_sqlite_delete_engine()};
#elif defined(BENCH_PEER_LMDB)
  return {bench_lmdb_engine()};
#elif defined(BENCH_PEER_BDB)
  std::vector<bench_engine*> all;
  for (bool txn : {true, false})
    for (uint32_t page : {512u, 4096u})
      for (bool big : {false, true}) all.push_back(bench_bdb_engine(page, big, txn));
  return all;
#elif defined(BENCH_PEER_FLOOR)
  return {bench_floor_engine(true), bench_floor_engine(false)};
#else
#error "a peer program names its engine"
#endif
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--empty") == 0) return 0;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENGINE STORE DATAFILE RESULT | --empty\n", argv[0]);
    return 2;
  }
  bench_engine* engine = nullptr;
  for (bench_engine* e : bench_peer_engines())
    if (std::strcmp(argv[1], e->name()) == 0) engine = e;
  if (!engine) {
    std::fprintf(stderr, "%s: no engine %s\n", argv[0], argv[1]);
    return 2;
  }
  date_rec cutoff = bench_cutoff();
  int64_t deleted = engine->purge_file(argv[2], argv[3], &cutoff);
  plat_flush_out();
  FILE* out = std::fopen(argv[4], "w");
  bool ok = out && std::fprintf(out, "deleted %lld\n", static_cast<long long>(deleted)) > 0;
  if (out && std::fclose(out) != 0) ok = false;
  return deleted >= 0 && ok ? 0 : 2;
}
