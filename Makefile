# Drives the CMake presets; `make test` is the test command.
PREFIX ?= /usr/local

.PHONY: all deps build test test-asan test-clang clean install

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

install: build
	cmake --install build/default --prefix $(PREFIX)

clean:
	rm -rf build
