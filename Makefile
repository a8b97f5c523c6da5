# make run   installs what is missing, builds, starts the system on its embedded defaults
# make test  installs what is missing, builds (plain and sanitizer builds), runs every test
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: all deps build build-asan test test-plain test-asan run clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DMERROWTIDE_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

test: test-plain test-asan

test-plain: build
	@scripts/run-tests $(BUILD) $(JOBS)

# intercept_tls_get_addr=0: the sanitizer runtime of this compiler takes a thread-local block that
# happens to start 16 bytes past a page boundary for an old C library's block with a header, reads
# its bounds from the words before it, and the leak checker then walks a made-up range and crashes
# at exit (by chance of the heap's layout: which libraries a machine has changes it). Without the
# interception the blocks are plain heap memory, still reachable from the thread's own vector, so
# leaks are found as before.
test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	 scripts/run-tests $(BUILD_ASAN) $(JOBS)

run: build
	@scripts/run-instance $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
