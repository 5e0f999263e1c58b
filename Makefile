# Entry points: `make demo`, `make test`; `make build` for the binaries alone;
# `make release` and `make image` for what ships.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build test test-unit test-tsan test-asan test-release release image test-fuzz fuzz-build check check-fuzz demo bench bench-real clean test-real test-capi

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The plugin run as the backup server runs it, on the sample management
# cluster served by the fake API server.
# It also builds the tools the README has one try next (the preview and
# the fake API server). The build stays quiet (its output is shown only
# when it fails), so that the demo starts on the first screen.
demo: configure
	@cmake --build $(BUILD) -j$(JOBS) --target cluster-backup-plugin cbp-demo cluster-backup-preview fake-apiserver \
	  >$(BUILD)/demo-build.log 2>&1 \
	  || { cat $(BUILD)/demo-build.log; exit 1; }
	@$(BUILD)/bin/cbp-demo --plugin $(BUILD)/bin/cluster-backup-plugin

# The plugin on a large generated management namespace against the floor and
# kubectl, over TLS in counts per request, its growth, start-up and
# transport: one table (see BENCHMARKS.md; not part of `make test`). It
# measures the release executable, the one that ships; PLUGIN may name
# another build of the plugin. Beside it runs the release executable of
# commit BASELINE_REV, built once into $(BUILD)-BASELINE_REV
# (scripts/build-release-at); BASELINE_REV= leaves it out.
PLUGIN ?= $(BUILD)-release/bin/cluster-backup-plugin
BASELINE_REV ?= e1bb871
bench: configure release
	@cmake --build $(BUILD) -j$(JOBS) --target cbp-bench
	@if [ -n "$(BASELINE_REV)" ]; then \
	  baseline=$$(scripts/build-release-at $(BASELINE_REV) $(BUILD)-$(BASELINE_REV) $(JOBS)) || exit 1; \
	  $(BUILD)/bin/cbp-bench $(PLUGIN) --baseline "$$baseline"; \
	else \
	  $(BUILD)/bin/cbp-bench $(PLUGIN); \
	fi

# The bench's generated namespace (CLUSTERS Clusters) on two real control
# planes (test/real/real_bench.cpp): loaded into the source, backed up whole
# by the plugin beside kubectl and the per-cluster listing (wall time,
# requests, kube-apiserver and etcd CPU), restored into the empty target
# through the restore action. Both planes with the default feature gates.
# Not part of `make test`; see BENCHMARKS.md for how to run it quietly.
CLUSTERS ?= 300
REAL_PLUGIN ?= $(BUILD)/bin/cluster-backup-plugin
bench-real: configure
	@scripts/build-control-plane >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target cluster-backup-plugin cbp-real-bench
	@CBP_SOURCE_APISERVER_ARGS= test/real/run-two-control-planes $(BUILD)/bin/cbp-real-bench $(REAL_PLUGIN) $(CLUSTERS)

# Every suite of the normal tree except those against a real control plane
# (test-real).
test-unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE '^real-'

# The plugin against a real control plane (test/real): etcd, kube-apiserver
# and kube-controller-manager, built from source once per machine by
# scripts/build-control-plane (Go and the Go module proxy; a cold build takes
# minutes, a warm one only checks), started on the loopback interface with
# Cluster API's definitions and the sample loaded. Part of `make test`.
# Without Go, or a module the proxy does not serve, it fails with one line
# naming what is missing; CBP_SKIP_REAL_APISERVER=1 skips it (a developer's
# quick loop), nothing else does. Cluster API's own managers (label
# real-capi) are built with it, once per machine too.
# The suites run side by side: they mostly wait on the planes.
REAL_TESTS ?= real_apiserver_test real_restore_test real_capi_test
REAL_JOBS ?= 4
test-real: configure
	@if [ "$${CBP_SKIP_REAL_APISERVER:-}" != 1 ]; then scripts/build-control-plane --managers >/dev/null; fi
	@cmake --build $(BUILD) -j$(JOBS) --target cluster-backup-plugin $(REAL_TESTS)
	@ctest --test-dir $(BUILD) --output-on-failure -j$(REAL_JOBS) -L '^real-(apiserver|capi)$$'

# Cluster API's own controllers on the target of a restore (label
# real-capi) alone; test-real runs it too. CBP_REAL_CAPI_CONTRAST=1 adds
# the same restore without the restore action (label real-capi-contrast).
test-capi: configure
	@if [ "$${CBP_SKIP_REAL_APISERVER:-}" != 1 ]; then scripts/build-control-plane --managers >/dev/null; fi
	@cmake --build $(BUILD) -j$(JOBS) --target cluster-backup-plugin real_capi_test
	@ctest --test-dir $(BUILD) --output-on-failure -L '^real-capi$$'
	@if [ "$${CBP_REAL_CAPI_CONTRAST:-}" = 1 ]; then ctest --test-dir $(BUILD) --output-on-failure -L real-capi-contrast; fi

# The concurrency tests again, built with ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DCBP_SANITIZER=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j$(JOBS) --target concurrency_tests concurrent_execute_test mux_test backup_snapshot_test discoverer_test
	@ctest --test-dir $(BUILD)-tsan --output-on-failure -L concurrency

# Every suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (only what the suites run: no benchmark, no operator tool).
test-asan: deps
	@cmake -S . -B $(BUILD)-asan $(CMAKE_FLAGS) -DCBP_SANITIZER=address >/dev/null
	@cmake --build $(BUILD)-asan -j$(JOBS) --target cbp-tests
	@ctest --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS) -LE '^real-'

# The executables that ship: the plugin a backup server runs and the
# operators' preview tool. Every C++ library linked statically, only the C
# library and the loader dynamic; stripped, each with its debug information
# in NAME.debug beside it. Then the release archives (packaging/CMakeLists.txt).
release: deps
	@cmake -S . -B $(BUILD)-release $(CMAKE_FLAGS) -DCBP_STATIC=ON >/dev/null
	@cmake --build $(BUILD)-release -j$(JOBS) --target cluster-backup-plugin cluster-backup-preview release-archive
	@ls -l $(BUILD)-release/bin/cluster-backup-p* $(BUILD)-release/cluster-backup-plugin-*.tar.gz \
	  | awk '{printf "release: %-60s %6.1f MB\n", $$NF, $$5 / 1e6}'

# Their dependencies and C library requirement, their debug files, the
# end-to-end suite and the demo with the plugin, the preview beside the
# normal build's, and the image's entry script.
test-release: release build
	@scripts/check-release $(BUILD)-release/bin $(BUILD)

# The plugin image (packaging/Containerfile), tagged with the release, by
# the first container engine that answers; where none does, it says so and
# fails before building anything.
image:
	@scripts/build-image --engine >/dev/null
	@$(MAKE) --no-print-directory release
	@scripts/build-image $(BUILD)-release/bin \
	  $$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The fuzz targets (test/fuzz) built by Clang with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, each run for a few
# seconds from its corpus; check-fuzz runs each for a minute.
fuzz-build: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD)-fuzz $(CMAKE_FLAGS) -DCBP_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j$(JOBS) --target fuzzers

test-fuzz: fuzz-build
	@ctest --test-dir $(BUILD)-fuzz --output-on-failure -j$(JOBS) -L fuzz-short

check-fuzz: fuzz-build
	@ctest --test-dir $(BUILD)-fuzz --output-on-failure -j$(JOBS) -L fuzz-long

test: test-unit test-real test-tsan test-asan test-release test-fuzz

# Everything `make test` runs, then the long runs.
check: test check-fuzz

# The load test (test/e2e/load_test.cpp: concurrent calls on one plugin
# process, memory and threads checked) with many more calls than its short
# form in `make test`.
LOAD_CALLS ?= 5000
.PHONY: check-load
check-load: configure
	@cmake --build $(BUILD) -j$(JOBS) --target cluster-backup-plugin load_test
	@CBP_LOAD_CALLS=$(LOAD_CALLS) $(BUILD)/bin/load_test

check: check-load

clean:
	rm -rf $(BUILD) $(BUILD)-tsan $(BUILD)-asan $(BUILD)-release $(BUILD)-fuzz $(BUILD)-$(BASELINE_REV)
