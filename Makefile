# The two commands of the README: make demo, make test. Both do the set-up first.
BUILD ?= build
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: setup configure build test demo bench clean

setup:
	$(SUDO) bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	-PW_BUILD_DIR=$(abspath $(BUILD)) scripts/wine-run --stop
	rm -rf $(BUILD)
