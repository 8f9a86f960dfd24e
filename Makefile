# Conventional entry points; everything real is in CMake.
BUILD ?= build
BUILD_SAN ?= build-san
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all demo check test test-san bench clean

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

bench: all
	sh bench/copy_bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
