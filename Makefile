# The two entry points: `make demo` and `make test`. Both run the set-up first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build tool test demo sample bench sanitize lint clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program and the libraries it stands on, without the tests and benchmarks: all the demo runs.
tool: configure
	cmake --build $(BUILD) -j $(JOBS) --target tessmill

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: tool
	@bash scripts/demo.sh $(BUILD)

# Writes the sample project (examples/sample/project) again with its generator, then converts it and
# rewrites the committed text dumps of its outputs (examples/sample/golden): review the diff.
sample: build
	$(BUILD)/tests/make_sample examples/sample/project
	bash examples/sample/golden.sh --update $(BUILD)/tools/Tessmill/tessmill $(BUILD)/tests/dumprecord $(BUILD)/sample-golden

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The whole test suite under AddressSanitizer and UBSan, in its own build folder, with each benchmark
# program run once at its smallest cases (the Bench.* tests).
sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_ARGS="-DTESSMILL_SANITIZE=ON -DTESSMILL_BENCH=ON"

# The library's sources against .clang-format (changes nothing; lists what differs).
lint: setup
	@git ls-files 'library/*.cpp' 'library/*.h' | grep -v '/lua/' | xargs clang-format --dry-run --Werror --style=file

clean:
	rm -rf $(BUILD) build-sanitize
