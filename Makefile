# The commands of the README: `make test`, `make demo` and `make release`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CTEST_ARGS ?= --output-on-failure
# Paths inside the tree are hashed relative to it, so every checkout shares one compiler cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: stress soak test test-linux test-asan test-tsan test-windows test-windows-display test-e2e test-fuzz fuzz test-release release bootstrap demo bench bench-footprint format clean

# Each stage's time is printed as it ends, and all of them at the end.
TEST_STAGES := test-linux test-asan test-tsan test-fuzz test-windows test-windows-display test-e2e test-release
test: bootstrap
	@start=$$(date +%s); times=""; \
	for stage in $(TEST_STAGES); do \
	  stage_start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage || { echo "make test: $$stage FAILED"; exit 1; }; \
	  times="$$times $$stage $$(( $$(date +%s) - stage_start )) s;"; \
	  echo "make test: $$stage took $$(( $$(date +%s) - stage_start )) s"; \
	done; \
	echo "make test: stages:$$times"; \
	echo "make test: all suites passed in $$(( $$(date +%s) - start )) s"

bootstrap:
	@scripts/bootstrap

define run_preset
	@echo "=== $(1): configure, build, test ==="
	@cmake --preset $(1) >/dev/null
	@cmake --build --preset $(1) -j $(JOBS)
endef

test-linux:
	$(call run_preset,linux)
	@cd build/linux && ctest $(CTEST_ARGS) -j $(JOBS)

test-asan:
	$(call run_preset,linux-asan)
	@cd build/linux-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_ARGS) -j $(JOBS)

# ThreadSanitizer on the suites that run threads against each other; the rest are single-threaded
# and already run natively and under ASan.
TSAN_SUITES := test_engine_worker test_engine test_application test_pairing test_snapshot_pump test_single_instance test_sim_source \
	test_api_transport test_logging test_flight_end_to_end test_devserver_client
test-tsan:
	@echo "=== linux-tsan: configure, build, test ==="
	@cmake --preset linux-tsan >/dev/null
	@cmake --build --preset linux-tsan -j $(JOBS) --target $(TSAN_SUITES)
	@cd build/linux-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_ARGS) -j $(JOBS) \
		-R '^($(shell echo $(TSAN_SUITES) | tr ' ' '|'))$$'

test-windows:
	$(call run_preset,windows)
	@cd build/windows && ../../scripts/wine-env ctest $(CTEST_ARGS) -j $(JOBS)

# The real program under Wine on its own Xvfb display, with a throw-away Wine prefix. The scenarios
# run in E2E_LANES parallel lanes, each lane in a network namespace of its own (the program's
# single-instance port is fixed), the longest first.
E2E_LANES ?= 2
E2E_SCENARIOS := e2e_landing e2e_stress e2e_sim_state e2e_outage e2e_tray e2e_windows run_e2e \
	e2e_session e2e_keepalive e2e_hostile e2e_tls e2e_screens e2e_updates
test-e2e:
	@echo "=== e2e: the program under Wine, driven through its windows ==="
	@cmake --preset linux >/dev/null && cmake --build --preset linux -j $(JOBS) --target skyloom_devserver skyloom_tls_client
	@cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target CorvaneSkyloom skyloom_probe simreplay
	@python3 tests/e2e/run_lanes.py --lanes $(E2E_LANES) $(E2E_SCENARIOS:%=tests/e2e/%.py)

# The stress scenario at length: every flow STRESS_ROUNDS times.
STRESS_ROUNDS ?= 40
stress:
	@cmake --preset linux >/dev/null && cmake --build --preset linux -j $(JOBS) --target skyloom_devserver
	@cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target CorvaneSkyloom skyloom_probe simreplay
	@python3 tests/e2e/e2e_stress.py --rounds $(STRESS_ROUNDS)

# The long-haul soak: 14 hours of cruise on the engine's own clock natively (a few seconds), then an
# hour (SOAK_MINUTES) of a replayed cruise under Wine with outages, resumes and a log rotation, the
# program's figures every ten minutes. Not part of `make test`.
SOAK_MINUTES ?= 60
soak: bootstrap
	@cmake --preset bench >/dev/null && cmake --build --preset bench -j $(JOBS) --target measure_long_haul
	@build/bench/bench/measure_long_haul 14 2>/dev/null
	@cmake --preset linux >/dev/null && cmake --build --preset linux -j $(JOBS) --target skyloom_devserver
	@cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target CorvaneSkyloom skyloom_probe simreplay
	@python3 bench/soak.py --minutes $(SOAK_MINUTES)

# What users download: the installer, the portable zip and their sums in build/release/, from the
# windows-release preset; reproducible (times from the last commit).
release: bootstrap
	@python3 scripts/release.py -j $(JOBS)

# The release files checked (size, import table, time stamps, zip, sums, a second run identical),
# then the installer installed, upgraded and removed under Wine, and an update installed end to
# end: the real installer of this version, then the one of the same sources as the next patch
# version, found, verified and installed by the program itself (both built as the release is, but
# trusting the run's update key: build/windows-update-from, -to). The scenarios run in a network
# and mount namespace of their own: the program binds its fixed single-instance port, and the
# packaged program talks https only, to nginx with a test authority trusted inside the namespace.
test-release: release
	@echo "=== release: the downloads checked, the installer and an update under Wine ==="
	@python3 tests/release/check_release.py
	@cmake --preset linux >/dev/null && cmake --build --preset linux -j $(JOBS) --target skyloom_devserver
	@cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target skyloom_probe simreplay
	@python3 tests/e2e/e2e_installer.py
	@python3 tests/e2e/e2e_update_install.py -j $(JOBS)

# The Win32 tests that need a desktop (the tray icon) again, under a private Xvfb display; under
# plain wine-env above they skip themselves.
test-windows-display:
	@cd build/windows && ../../scripts/wine-display ctest $(CTEST_ARGS) -R '^(test_tray_icon|test_diagnostics_window|test_form_window|test_landing_window)$$'

# libFuzzer targets (fuzz/), built with clang under AddressSanitizer + UBSan. `make test` runs each
# for FUZZ_SMOKE_S seconds on its committed corpus; `make fuzz` for FUZZ_S seconds. Both print each
# target's executions per second.
FUZZ_SMOKE_S ?= 10
FUZZ_S ?= 180
define build_fuzz
	@echo "=== fuzz: configure, build ==="
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
endef

test-fuzz:
	$(build_fuzz)
	@scripts/fuzz --seconds $(FUZZ_SMOKE_S)

fuzz: bootstrap
	$(build_fuzz)
	@scripts/fuzz --seconds $(FUZZ_S)

bench: bootstrap
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_* build/bench/bench/measure_*; do [ -x "$$b" ] && "$$b"; done
	@cmake --preset windows -DSKYLOOM_BENCH=ON >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target measure_precise_sleep
	@echo "=== Windows build under Wine ===" && scripts/wine-env wine build/windows/bench/measure_precise_sleep.exe
	@$(MAKE) --no-print-directory bench-footprint

# What the program costs a PC: the release build under Wine in every phase of a flight, beside a bare
# Win32 window built in the same run, the same with the program's thread count, and Wine's Notepad
# (bench/footprint.py), in a network and mount namespace of its own: the program binds its fixed
# single-instance port and talks https only, to nginx with a test authority. The harness that runs
# it copies the development build's program too, so that one is built as well.
FOOTPRINT_ARGS ?=
bench-footprint:
	@echo "=== footprint: the release build under Wine beside a bare Win32 window ==="
	@cmake --preset windows-release -DSKYLOOM_BENCH=ON >/dev/null
	@cmake --build build/windows-release -j $(JOBS) --target CorvaneSkyloom bare_window simreplay
	@cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target CorvaneSkyloom skyloom_probe simreplay
	@cmake --preset linux >/dev/null && cmake --build --preset linux -j $(JOBS) --target skyloom_devserver
	@python3 bench/footprint.py $(FOOTPRINT_ARGS)

demo: bootstrap
	@scripts/demo

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
