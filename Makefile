# The two commands of the README: make demo, make test. Both do the set-up first.
BUILD ?= build
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

.PHONY: setup configure build test demo bench rehearse dist crashtest clean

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

# make rehearse [MULTIFIX=<packed folder>] [SCENARIOS=<file>] [SHARD=K/N]: without
# MULTIFIX the demo multi-fix is packed and rehearsed; SHARD plays one slice.
SCENARIOS ?= examples/rehearse/demo-scenarios.txt
JUNIT ?= $(BUILD)/rehearse/rehearse.junit.xml
REHEARSE_JOBS ?= $(JOBS)
rehearse: build
	$(if $(MULTIFIX),,bash scripts/rehearse-pack-demo.sh $(BUILD) $(BUILD)/rehearse/demo-multifix)
	python3 scripts/rehearse.py --build $(BUILD) --multifix $(or $(MULTIFIX),$(BUILD)/rehearse/demo-multifix) \
	  --scenarios $(SCENARIOS) --junit $(JUNIT) --jobs $(REHEARSE_JOBS) $(if $(SHARD),--shard $(SHARD))

# make dist [SIGN_PFX=<file.pfx>] [TIMESTAMP_URL=<url>]: the release package.
# With SIGN_PFX the three binaries are signed; the file's password comes from
# the environment variable SIGN_PFX_PASSWORD, never from this command line.
dist: build
	SIGN_PFX='$(SIGN_PFX)' TIMESTAMP_URL='$(TIMESTAMP_URL)' bash scripts/dist.sh $(BUILD)

# Every kill point of the demo multi-fix (tests/crash); CRASH_ARGS for crash_sweep.
crashtest: build
	bash tests/crash/sweep.sh $(BUILD) $(CRASH_ARGS)

clean:
	-PW_BUILD_DIR=$(abspath $(BUILD)) scripts/wine-run --stop
	rm -rf $(BUILD)
