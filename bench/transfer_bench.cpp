// SPDX-License-Identifier: GPL-3.0-or-later
// Whole transfers through the tool's receive path, against a bare kernel that
// does only the mandated work. Every row line is followed by a redraw of every
// row so far, so a picture of n rows costs n(n+1)/2 row reads and draws.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/receive/receive_session.h"
#include "bare_kernel.h"
#include "support/allocation_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one synthetic transfer twice, through a full receive session and through a bare drawing
// kernel, and publishes both results with their ratio. The lines are generated once per benchmark
// case, both runners consume the same ones, and each copies out four planes so the pictures can be
// compared before the counters are set. Only the row lines fall inside the timed span; setup, the
// keyword, the plane copies and cleanup stay outside it.
struct Transfer {
  uint16_t row_bytes;
  std::string keyword;
  std::vector<std::vector<uint8_t>> rows;
};

Transfer MakeTransfer(uint16_t row_bytes, int rows) {
  // A row of 28 bytes gives sop2; the registered widths of 14 to 56 bytes give sop1 to sop4.
  Transfer t{row_bytes, "sop" + std::to_string(row_bytes / 14), {}};
  // The seed depends only on the case's dimensions, so repeated runs of a case draw from the same
  // random sequence.
  std::mt19937 random(row_bytes * 7919u + static_cast<unsigned>(rows));
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  // The row's bits at seven to a character: 56 bytes are 448 bits, hence 64 characters. Multiples
  // of 14 divide without a remainder.
  const size_t characters = 8u * row_bytes / 7;
  for (int i = 0; i < rows; ++i) {
    std::vector<uint8_t> line(characters);
    for (auto& c : line) c = static_cast<uint8_t>(printable(random));
    t.rows.push_back(std::move(line));
  }
  return t;
}

class TempDrive {
 public:
  TempDrive() {
    // mkdtemp replaces the X's in place, so it needs this writable string, and path_ can be set
    // only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDrive() {
    // The error_code overload reports file system errors without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The span borrows the string's storage, so the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Timing {
  double total_seconds = 0;
  // The final row's own time, which total_seconds also includes.
  double last_line_seconds = 0;
  // Heap allocations anywhere in the process per row line, after the first
  // (which creates the spool file).
  double allocations_per_line = 0;
  // Copies, so they can still be compared once the session and the kernel are gone.
  std::array<std::vector<uint8_t>, 4> planes;
};

template <class Source>
void CopyPlanes(Timing& timing, const Source& source) {
  // source runs twice per plane, once for each end of the range, so it must return a view or
  // reference to the same storage both times, not a fresh container.
  for (int k = 0; k < 4; ++k) {
    timing.planes[static_cast<size_t>(k)].assign(source(k).begin(), source(k).end());
  }
}

Timing RunFullStack(const Transfer& t) {
  // Declared before the session and so destroyed after it: the directory outlives everything that
  // uses it.
  TempDrive drive;
  quarn_app::ReceiveOptions options;
  options.drive = drive.path();
  options.stations = {"PA3ABC", "PE1XYZ", "Jan"};
  quarn_app::ReceiveSession session(options);
  session.StartTransfer();
  session.DeliverLine(Bytes(t.keyword));
  Timing timing;
  uint64_t allocations = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const auto line_start = Clock::now();
    if (i == 0) {
      session.DeliverLine(t.rows[i]);
    } else {
      const testing_support::CountAllocations counting;
      session.DeliverLine(t.rows[i]);
      allocations += counting.count();
    }
    if (i + 1 == t.rows.size()) {
      timing.last_line_seconds = std::chrono::duration<double>(Clock::now() - line_start).count();
    }
  }
  timing.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The first row is not counted, hence the divisor of one less; a single-row transfer keeps the
  // default of zero instead of dividing by zero.
  if (t.rows.size() > 1) {
    timing.allocations_per_line =
        static_cast<double>(allocations) / static_cast<double>(t.rows.size() - 1);
  }
  CopyPlanes(timing, [&](int k) { return session.adapter().plane(k); });
  return timing;
}

Timing RunBareKernel(const Transfer& t) {
  bench::BareKernel kernel(t.row_bytes);
  Timing timing;
  const auto start = Clock::now();
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const auto line_start = Clock::now();
    kernel.RowLine(t.rows[i]);
    if (i + 1 == t.rows.size()) {
      timing.last_line_seconds = std::chrono::duration<double>(Clock::now() - line_start).count();
    }
  }
  timing.total_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  CopyPlanes(timing, [&](int k) { return std::span<const uint8_t>(kernel.plane(k)); });
  return timing;
}

// Both in the same iteration, so that the ratio compares like with like.
void BM_Transfer(benchmark::State& state) {
  const auto row_bytes = static_cast<uint16_t>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const Transfer transfer = MakeTransfer(row_bytes, rows);
  Timing full, bare;
  for (auto _ : state) {
    full = RunFullStack(transfer);
    bare = RunBareKernel(transfer);
    // Manual timing makes the full stack's row time the benchmark's reported time; the bare
    // kernel's shows up only in the counters.
    state.SetIterationTime(full.total_seconds);
  }
  // The emblem is never stamped here, so the planes must agree byte for byte.
  if (full.planes != bare.planes) state.SkipWithError("the bare kernel drew something else");
  state.counters["lines_per_s"] = rows / full.total_seconds;
  state.counters["last_line_us"] = full.last_line_seconds * 1e6;
  state.counters["bare_lines_per_s"] = rows / bare.total_seconds;
  state.counters["bare_last_line_us"] = bare.last_line_seconds * 1e6;
  state.counters["ratio"] = full.total_seconds / bare.total_seconds;
  state.counters["allocs_per_line"] = full.allocations_per_line;
  state.SetLabel("width " + std::to_string(row_bytes * 4) + ", " + std::to_string(rows) + " rows");
}

// Four widths by three heights make twelve cases; the first list feeds range(0), the second
// range(1).
BENCHMARK(BM_Transfer)
    ->ArgsProduct({{14, 28, 42, 56}, {368, 708, 2000}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
