# Convenience wrapper around the scripts; `scripts/test` and `scripts/demo` do the real work.
.PHONY: all build test demo bench fuzz clean

all: build

build:
	scripts/install-deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$$(nproc)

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
