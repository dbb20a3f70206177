# Drives the CMake presets; `make test` is the test command, `make demo` the quick start.
PREFIX ?= /usr/local
DEMO := build/demo
BENCH := build/bench
BENCH_PACKAGES := libsqlite3-dev liblmdb-dev libdb-dev strace sqlite3

.PHONY: all deps build test test-asan test-clang demo bench clean install package test-package \
  windows test-windows

all: build

deps:
	@sh scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-clang: deps
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang

# The quick start: the two programs alone (no tests), then a sample message base in build/demo
# shown a screen at a time by scripts/demo.sh: the sample, a dry run, a run by a policy, the
# check, the index's figures and a pack.
demo: deps
	cmake --preset default
	cmake --build --preset default --target tollack idxtool
	@sh scripts/demo.sh build/default $(DEMO)

# The benchmark, never part of the tests: the purge and the index work beside SQLite, LMDB and
# Berkeley DB on generated bases of 10^4, 10^5 and 10^6 threads (about 10 minutes, 1.5 GB of disk
# in $(BENCH)/data); each peer's purge runs in a program of its own built beside tollack_bench.
# The table is also kept in $(BENCH)/table.md; docs/performance.md holds the latest one.
# BENCH_ARGS passes options, for instance BENCH_ARGS="--sizes 10000,100000"; BENCH_ARGS=--large
# adds a base of 10^7 threads (the purge rows only: 15 GB more disk, 5.5 GB of memory for the
# driver, about 40 minutes more).
bench: build
	@missing=""; for p in $(BENCH_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	cmake -S bench -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BENCH)
	@$(BENCH)/tollack_bench --tollack build/default/tollack --idxtool build/default/idxtool \
	  --work $(BENCH)/data $(BENCH_ARGS) \
	  > $(BENCH)/table.md; status=$$?; cat $(BENCH)/table.md; exit $$status

# The Debian package, build/package/tollack_VERSION_ARCH.deb, from a release build without the
# tests; `make test-package` unpacks it into a scratch root and tries it there.
package: deps
	@sh scripts/deps.sh package
	cmake --preset package
	cmake --build --preset package
	rm -f build/package/tollack_*.deb
	cpack --preset package

test-package: package
	bash tests/package/package_test.sh build/package/tollack_*.deb

# tollack.exe and idxtool.exe for Windows in build/windows, cross-built with MinGW-w64 and linked
# statically; `make test-windows` runs them under Wine beside the Linux programs on the same bases.
windows: deps
	@sh scripts/deps.sh windows
	cmake --preset windows
	cmake --build --preset windows

test-windows: build windows
	@sh scripts/deps.sh wine
	bash tests/windows/wine_test.sh build/default build/windows

install: build
	cmake --install build/default --prefix $(PREFIX)

clean:
	rm -rf build
