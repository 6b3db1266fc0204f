#!/usr/bin/env bash
# Builds the threaded tests (device client, command channel, state relay, the
# upload queue, the book preparation's workers and the simulator they talk to)
# under ThreadSanitizer and runs them. A report fails the test
# (ThreadSanitizer's exit status).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KIV_BUILD_DIR:-build-tsan}"
KIV_PACKAGES_ONLY=1 ./scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TSAN=ON "$@" >/dev/null
TARGETS=(test_client_connection test_client_commands test_client_transfer test_client_download
         test_hostile_device test_commander test_state_relay test_book_queue test_epub_prepare_threads
         kiv-device-sim kiv-book)
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${TARGETS[@]}"
# QProcess forks the simulator from a threaded process; the child only execs.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 400 \
  -R '^(test_client_(connection|commands|transfer|download)|test_hostile_device|test_commander|test_state_relay|test_book_queue|test_epub_prepare_threads)$'
