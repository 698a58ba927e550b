# Convenience wrapper around the scripts; `scripts/test` and `scripts/demo` do the real work.
#   make install [PREFIX=/usr/local] [DESTDIR=...]   build, then install (binaries stripped)
#   make deb                                         build, then build/tamrix_<version>_<arch>.deb
.PHONY: all build install deb test demo bench fuzz clean

PREFIX ?= /usr/local
DESTDIR ?=

all: build

build:
	scripts/install-deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$$(nproc)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip

deb: build
	cd build && cpack -G DEB

test:
	scripts/test

demo:
	scripts/demo

bench: build
	bench/run-all

fuzz:
	scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-fuzz
