# The two commands a newcomer needs: `make demo` and `make test`.
# Both install what is missing first (scripts/install-deps.sh).
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= 2

.PHONY: deps configure build test bench demo clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The Windows build and its tests under Wine run too (scripts/install-deps.sh
# installs the toolchain); on a machine without it, one line says they were
# skipped.
test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure
	JOBS=$(JOBS) bash scripts/windows-test.sh --if-installed $(WINDOWS_BUILD) $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

demo: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)

# Only the Windows build (MinGW-w64: the core, pelkdrive-cli.exe, the tests)
# and its tests under Wine, with a private prefix in the build folder; leaves
# pelkdrive-cli.exe in $(WINDOWS_BUILD)/. The Linux drive-emulator is built
# for the command line's sync test.
.PHONY: test-windows
test-windows: configure
	cmake --build $(BUILD) -j$(JOBS) --target drive-emulator
	JOBS=$(JOBS) bash scripts/windows-test.sh $(WINDOWS_BUILD) $(BUILD)
