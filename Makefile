# The two commands of the README:
#   make run [IMAGE=path]   build and open the workbench on an image
#   make test               build, then run the whole suite twice (GCC
#                           plain build, then Clang under ASan + UBSan),
#                           the threads' tests under TSan, and each fuzz
#                           target for 30 s
BUILD   ?= build
SANBUILD ?= build-san
TSANBUILD ?= build-tsan
IMAGE   ?= samples/scene.pgm
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test test-tsan build build-tests build-san deps test-deps bench package clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The tests are configured only when GoogleTest is there, which only
# "make test" installs: "make run" needs the run dependencies alone.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_TESTS)
	cmake --build $(BUILD) -j $(JOBS)

build-tests: test-deps
	$(MAKE) build CMAKE_TESTS=-DBUILD_TESTING=ON

# The sanitizer tree is built by Clang, the plain one by GCC: both compilers
# see the code on every run. Its GUI tests read the GL driver's shaders from
# the cache that the plain tree's tests fill.
build-san: test-deps
	CXX=clang++ cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DATELIER_SANITIZE=ON -DBUILD_TESTING=ON \
	    -DATELIER_CACHE_GL=$(abspath $(BUILD))/cache-gl
	cmake --build $(SANBUILD) -j $(JOBS)

run: build
	@if [ -z "$${DISPLAY:-}" ]; then \
	    echo "atelier: pas d'affichage X (DISPLAY n'est pas defini), impossible d'ouvrir la fenetre"; \
	    exit 1; \
	fi
	$(BUILD)/atelier "$(IMAGE)"

# Each fuzz target runs about 30 s from the committed corpus, under the
# sanitizers: the sanitizer tree builds them beside its tests.
test: test-deps build-tests build-san
	scripts/run-tests $(BUILD)
	scripts/run-tests $(SANBUILD)
	$(MAKE) test-tsan
	FUZZ_BUILD=$(SANBUILD) scripts/fuzz tous 30

# The threads of the cores under ThreadSanitizer: the pool, every command on
# 1 to 8 threads, the wavefronts of the fast paths.
test-tsan: test-deps
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DATELIER_TSAN=ON -DATELIER_GUI=OFF -DBUILD_TESTING=ON
	cmake --build $(TSANBUILD) -j $(JOBS) --target test_fils test_rapide
	cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1 ./tests/test_fils && \
	    TSAN_OPTIONS=halt_on_error=1 ./tests/test_rapide --gtest_filter='Rapide.VaguesEntreFils:Rapide.MoyenneBandesPleines'

bench: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target atelier-bench atelier-bench-contour atelier-bench-gomme atelier-bench-gui
	$(BUILD)/bench/atelier-bench
	$(BUILD)/bench/atelier-bench-contour
	$(BUILD)/bench/atelier-bench-gomme

# Debian packages (atelier and atelier-batch) in $(BUILD).
package: test-deps build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(SANBUILD) $(TSANBUILD)
