# The two commands a newcomer needs: `make demo` and `make test`.
# Both install what is missing first (scripts/install-deps.sh).
BUILD ?= build
JOBS ?= 2

.PHONY: deps configure build test bench demo clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

bench: build
	bash bench/run.sh $(BUILD)

demo: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)

# The Windows build (MinGW-w64) of the core's Windows code paths, tested
# under Wine with a private prefix in the build folder. Needs the packages
# that `scripts/install-deps.sh --windows` installs. Not part of `make test`
# yet.
WINDOWS_BUILD ?= build-windows
.PHONY: test-windows
test-windows:
	bash scripts/install-deps.sh --windows
	bash scripts/windows-test.sh $(WINDOWS_BUILD)
