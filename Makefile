# Two commands: `make run` and `make test`. Everything else is a convenience.
JOBS      ?= $(shell nproc)
# Most tests spend their time waiting on agents, fakes and timers, not on the CPU: two at a time
# per compile job keeps the machine busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD     ?= build/release
ASAN      ?= build/asan
TSAN      ?= build/tsan
BENCHDIR  ?= build/bench
FUZZDIR   ?= build/fuzz
LINTDIR   ?= build/lint
CMAKE_GEN := -G Ninja
# Extra cache settings for the release tree's first configure (CI: -DAGENT_WERROR=ON).
CMAKE_ARGS ?=

.PHONY: run test build bench asan tsan fuzz rules lint format clean deps

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/apps/agent/vantrel-slicer-agent run

test: build
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

bench: deps
	cmake -S . -B $(BENCHDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON
	cmake --build $(BENCHDIR) -j $(JOBS)
	scripts/run-benchmarks.sh $(BENCHDIR)

asan: deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest -j $(JOBS) --output-on-failure --timeout 600

# ThreadSanitizer over the whole suite: any report fails it (scripts/run-tsan.sh). The suite runs
# about four times slower than in a release build, one test per compile job.
tsan: deps
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS)
	scripts/run-tsan.sh $(TSAN) $(JOBS)

# The libFuzzer targets (the `fuzzers` target of a tree of their own), then each fuzzer on its
# seed corpus for FUZZ_SECONDS (scripts/run-fuzzers.sh; FUZZ_ONLY=regex picks some by name).
# FUZZ_CMAKE_ARGS: extra cache settings of that tree (CI: -DAGENT_WERROR=ON, as for the release
# tree).
FUZZ_SECONDS    ?= 10
FUZZ_ONLY       ?=
FUZZ_CMAKE_ARGS ?=
fuzz:
	scripts/install-deps.sh --fuzz
	# clang 16: clang 14 cannot compile std::expected from GCC 12's library.
	CC=clang-16 CXX=clang++-16 CXXFLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined" \
	  cmake -S . -B $(FUZZDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_FUZZ=ON -DAGENT_TESTS=OFF \
	  $(FUZZ_CMAKE_ARGS)
	cmake --build $(FUZZDIR) -j $(JOBS) --target fuzzers
	FUZZ_JOBS=$(JOBS) scripts/run-fuzzers.sh $(FUZZDIR) $(FUZZ_SECONDS) '$(FUZZ_ONLY)'

# The lint tree: configured, never built. Its compile database is what clang-tidy and the rules
# read, every source of the tree in it (the benchmarks', and the fuzzers' as object libraries that
# nothing builds). Its sources are read in the build's unity batches, a quarter of the time of one
# file per unit; LINT_BATCH=0 reads each file on its own (which also finds a file that does not
# compile alone).
LINT_BATCH ?= 16
LINT_CONFIGURE = cmake -S . -B $(LINTDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON \
  -DAGENT_UNITY_BATCH=$(LINT_BATCH) -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON

# The tree's own rules alone (scripts/rules.sh): the modules' layers and floors, every task
# started through base::spawn, no `co_return co_await`; not the format check nor clang-tidy. They
# read what the tools read: CMake's own target graph, and every unit of the lint tree as the
# compiler preprocesses it (nothing is compiled: about 80 s of CPU). Any finding fails.
rules: deps
	$(LINT_CONFIGURE)
	JOBS=$(JOBS) scripts/rules.sh $(LINTDIR)

# The rules first, then the format check (clang-format 16, .clang-format) and clang-tidy 16 (the
# checks in .clang-tidy) over every source, the fuzzers' included (scripts/lint.sh). Any finding
# of any of them fails, after all have run.
lint:
	scripts/install-deps.sh --lint
	$(LINT_CONFIGURE)
	status=0; \
	JOBS=$(JOBS) scripts/rules.sh $(LINTDIR) || status=1; \
	JOBS=$(JOBS) scripts/lint.sh $(LINTDIR) || status=1; \
	exit $$status

# clang-format (.clang-format) over every C++ file of the tree, in place; `make lint` fails on a
# file it would change.
format:
	scripts/install-deps.sh --lint
	scripts/format.sh

clean:
	rm -rf build
