# Two commands for a fresh Debian 12 machine:
#   make run   installs what the build needs, builds, and runs the hello example
#   make test  installs what the build and tests need, builds, runs every test
BUILD ?= build
SAN_BUILD ?= build-asan
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := build-essential cmake ninja-build g++ clang libgtest-dev libgmock-dev \
            libbenchmark-dev lua5.4 libx11-dev pkg-config libjemalloc-dev xvfb \
            timgm6mb-soundfont libcurl4-openssl-dev python3 openssl

.PHONY: deps build run test bench clean

deps:
	@if ! dpkg -s $(PACKAGES) >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get install -y $(PACKAGES); \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

run: build
	./tools/run-example.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUK_SANITIZE=ON -DRUK_BENCH=OFF
	cmake --build $(SAN_BUILD)
	cd $(SAN_BUILD) && ctest --output-on-failure -j2

bench: build
	$(BUILD)/bench/ruk_bench_runner

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
