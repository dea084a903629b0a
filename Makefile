# Skyvane: `make run` and `make test` do all the set-up on a fresh Debian 12 machine; every
# target installs what is missing first.
JOBS        ?= $(shell nproc)
BUILD_DIR   ?= build
TEST_DIR    ?= build-test
FUZZ_DIR    ?= build-fuzz
BENCH_DIR   ?= build-bench
PACKAGE_DIR ?= build-package
BOOT_ROOT   ?= build-boot/debian
FUZZ_SECONDS ?= 60

.PHONY: deps configure build run test test-package fuzz bench package setup format clean

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKV_TESTS=OFF

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-skv.sh $(BUILD_DIR)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKV_SANITIZE=ON -DSKV_TESTS=ON

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	# Tests that forget their own machine folder must not write the real one.
	cd $(TEST_DIR) && SKV_MACHINE_DIR=$(CURDIR)/$(TEST_DIR)/machine-hive \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The package on a Debian booted with systemd as PID 1 (systemd-nspawn; root): upgrades,
# removal, purge and the hardened units at work. The Debian root is made once from the package
# mirror into $(BOOT_ROOT) and kept; `make test` skips these tests.
test-package: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS) --target test_package_boot test_packaging
	scripts/make-boot-root.sh $(BOOT_ROOT)
	cd $(TEST_DIR) && SKV_BOOT_ROOT=$(abspath $(BOOT_ROOT)) \
	  SKV_MACHINE_DIR=$(CURDIR)/$(TEST_DIR)/machine-hive \
	  ctest -L 'boot|package' --output-on-failure --timeout 1800

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSKV_FUZZ=ON -DSKV_TESTS=OFF
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKV_TESTS=OFF -DSKV_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-bench.sh $(BENCH_DIR)

# The Debian package skyvane_<version>_<arch>.deb in $(PACKAGE_DIR), checked by lintian.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKV_TESTS=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target skv zetoxd tarnbind skv-exporter
	scripts/make-deb.sh --skv $(PACKAGE_DIR)/program/app/skv \
	  --zetoxd $(PACKAGE_DIR)/driver/linux/zetoxd --tarnbind $(PACKAGE_DIR)/driver/install/tarnbind \
	  --exporter $(PACKAGE_DIR)/driver/exporter/skv-exporter --out $(PACKAGE_DIR)

# The self-installing program file: the program with its package appended, $(BUILD_DIR)/skv-setup.
setup: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target skv_setup_file
	@echo "Setup file: $(BUILD_DIR)/skv-setup"

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR) $(BENCH_DIR) $(PACKAGE_DIR)
	# A Debian root may have a file system mounted below it (an interrupted debootstrap).
	rm -rf --one-file-system build-boot
