# Conventional entry points; everything real is in CMake.
BUILD ?= build
BUILD_SAN ?= build-san
BUILD_FUZZ ?= build-fuzz
BUILD_PLAIN ?= build-plain
BUILD_RELEASE ?= build-release
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
# The generator for build directory $(1): Ninja where installed, but a
# directory already configured keeps its own (ninja may have been installed
# since, by scripts/install-test-packages).
gen = $(if $(wildcard $(1)/CMakeCache.txt),,$(GEN))

.PHONY: all demo check test test-san plain release fuzz bench format clean

# The program, its sixteen names and the manual pages: no test suite, so
# neither GoogleTest nor its compile time is needed.
all:
	cmake -S . -B $(BUILD) $(call gen,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target program

demo: all
	sh scripts/demo.sh $(BUILD)

test:
	cmake -S . -B $(BUILD) $(call gen,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-san:
	cmake -S . -B $(BUILD_SAN) $(call gen,$(BUILD_SAN)) -DCMAKE_BUILD_TYPE=Debug -DQUIVANE_SANITIZE=ON -DQUIVANE_TESTS=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ctest -j $(JOBS) --output-on-failure

# The program without the optional libraries (libunistring, the UDIF ones),
# as a machine with a compiler and CMake alone builds it, so that the
# fallbacks keep compiling (about 10 s).
plain:
	cmake -S . -B $(BUILD_PLAIN) $(call gen,$(BUILD_PLAIN)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_UNISTRING=OFF -DQUIVANE_UDIF=OFF
	cmake --build $(BUILD_PLAIN) -j $(JOBS) --target program

# The program as -DCMAKE_BUILD_TYPE=Release (-O3) builds it, whose
# optimiser warns of things the others do not.
release:
	cmake -S . -B $(BUILD_RELEASE) $(call gen,$(BUILD_RELEASE)) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target program

check: test test-san plain release
	sh tests/interop/run.sh $(BUILD)

# Builds the libFuzzer targets with clang, replays the committed corpora and
# fuzzes each target for FUZZ_SECONDS.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(call gen,$(BUILD_FUZZ)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVANE_FUZZ=ON -DQUIVANE_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	sh fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Rewrites every C and C++ source as .clang-format says; the test suite
# checks that nothing differs (scripts/check-format).
format:
	git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tests/*.c' 'bench/*.cpp' 'fuzz/*.cpp' 'fuzz/*.h' 'python/*.cpp' 'python/*.h' | xargs clang-format -i

bench: all
	cmake --build $(BUILD) -j $(JOBS) --target bench_measure
	sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ) $(BUILD_PLAIN)
