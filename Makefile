# Drives the CMake presets; `make test` is the test command, `make demo` the quick start.
PREFIX ?= /usr/local
DEMO := build/demo

.PHONY: all deps build test test-asan test-clang demo clean install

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

# A sample message base in build/demo, purged by tollack, checked before and after.
demo: build
	@rm -rf $(DEMO) && mkdir -p $(DEMO)
	@echo "== idxtool sample $(DEMO)"
	@build/default/idxtool sample $(DEMO)
	@echo "== idxtool stats $(DEMO)/msgbase.idx"
	@build/default/idxtool stats $(DEMO)/msgbase.idx
	@echo "== cd $(DEMO) && tollack    (first and last lines; all of it in $(DEMO)/purge.log)"
	@cd $(DEMO) && ../default/tollack > purge.log; status=$$?; \
	  head -n 14 purge.log; echo "   ..."; tail -n 4 purge.log; \
	  echo "(tollack exit status $$status)"; exit $$status
	@echo "== idxtool check $(DEMO)/msgbase.idx"
	@build/default/idxtool check $(DEMO)/msgbase.idx
	@echo "== idxtool stats $(DEMO)/msgbase.idx"
	@build/default/idxtool stats $(DEMO)/msgbase.idx

install: build
	cmake --install build/default --prefix $(PREFIX)

clean:
	rm -rf build
