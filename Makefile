# Conventional entry points; everything real is in CMake.
BUILD ?= build
BUILD_SAN ?= build-san
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all demo check test test-san fuzz bench clean

all:
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: all
	sh scripts/demo.sh $(BUILD)

test: all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-san:
	cmake -S . -B $(BUILD_SAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUIVANE_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ctest -j $(JOBS) --output-on-failure

check: test test-san
	sh tests/interop/run.sh $(BUILD)

# Builds the libFuzzer targets with clang, replays the committed corpora and
# fuzzes each target for FUZZ_SECONDS.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_FUZZ=ON -DQUIVANE_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	sh fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

bench: all
	sh bench/copy_bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
