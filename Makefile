# Two commands for a fresh Debian 12 machine:
#   make run   installs what the build needs, builds, and runs the hello example
#   make test  installs what the build and tests need, builds, runs every test
#   make install [PREFIX=/usr/local] [DESTDIR=...]  installs the build
#   make package  builds a Debian package (build/ruk_<version>_<arch>.deb)
BUILD ?= build
SAN_BUILD ?= build-asan
PREFIX ?= /usr/local
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PACKAGES := build-essential cmake ninja-build g++ clang libgtest-dev libgmock-dev \
            libbenchmark-dev lua5.4 luajit libx11-dev pkg-config xvfb \
            timgm6mb-soundfont libasound2-dev libcurl4-openssl-dev python3 openssl \
            libgtk-3-dev xdotool imagemagick fonts-dejavu-core \
            dpkg-dev file vim nodejs libxbyak-dev fluidsynth

.PHONY: deps build run test bench clean install package

# npm (for the editor tests) comes with some nodejs builds and is a package
# of its own in Debian's: installed only when no npm is found.
deps:
	@if ! dpkg -s $(PACKAGES) >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get install -y $(PACKAGES); \
	fi
	@command -v npm >/dev/null 2>&1 || $(SUDO) DEBIAN_FRONTEND=noninteractive apt-get install -y npm

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

run: build
	./tools/run-example.sh $(BUILD)

# The normal build's tests run twice: with the native tier (the default)
# and with the interpreter alone (RUK_JIT=0).
test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	cd $(BUILD) && RUK_JIT=0 ctest --output-on-failure -j2
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUK_SANITIZE=ON -DRUK_BENCH=OFF
	cmake --build $(SAN_BUILD)
	cd $(SAN_BUILD) && ctest --output-on-failure -j2

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	$(BUILD)/bench/ruk_bench_runner
	$(BUILD)/bench/ruk_bench_drawing

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
