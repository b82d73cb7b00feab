// brezlo-host-bench: the cost of brezlo's file operations on the host kernel,
// next to the same operations on files of the host kernel itself.
//
//   brezlo-host-bench [benchmark options]
//       Google Benchmark over the operations; prints one line per repetition
//       and figure, "sample host.OPERATION REPETITION NANOSECONDS-PER-CALL"
//       and "sample host.OPERATION.allocs REPETITION HEAP-ALLOCATIONS-PER-CALL".
//   brezlo-host-bench --calls OPERATION N
//       Makes N calls of the operation inside brezlo_bench_calls(), after as
//       many outside it, for valgrind's callgrind
//       (--toggle-collect=brezlo_bench_calls): its count over N is the
//       instructions per call.  Then prints "module-text ADDRESS", where
//       brezlo.ko's .text lies, for naming its functions in callgrind's
//       report.
//
// The operations: write.brezlo and write.null, a write(2) of "1\n" to an open
// /proc/brezlo and /dev/null; read.brezlo and read.version, a read cycle of
// /proc/brezlo and /proc/version: open, read(2) of 4096 bytes until end of
// file, close.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "counting_malloc.hpp"
#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, long error) {
  std::fprintf(stderr, "brezlo-host-bench: %.*s: %ld\n", static_cast<int>(what.size()), what.data(),
               error);
  std::exit(1);
}

// A booted host kernel with brezlo loaded, and root's buffers in user memory.
class BootedKernel {
 public:
  BootedKernel() {
    kernel_.faults().leave_stack_digits(false);
    if (const int err = root_.init_module(BREZLO_MODULE, ""); err != 0)
      fail("loading " BREZLO_MODULE, err);
    ones_ = root_.memory().place("1\n");
    buffer_ = reinterpret_cast<char *>(root_.memory().allocate(buffer_size));
  }

  // Opens a file for the whole of a benchmark.
  int open(std::string_view path, int flags) {
    const int fd = root_.open(path, flags);
    if (fd < 0) fail(path, fd);
    return fd;
  }

  void close(int fd) { root_.close(fd); }

  // Where the module's .text is ("0x..."), which callgrind has no symbols
  // for: the loader, not the dynamic linker, maps it.
  std::string module_text() { return root_.read_file("/sys/module/brezlo/sections/.text").data; }

  ssize_t write_ones(int fd) { return root_.write(fd, ones_, 2); }

  // A read cycle: the bytes read.
  ssize_t read_cycle(std::string_view path) {
    const int fd = root_.open(path, O_RDONLY);
    if (fd < 0) return fd;
    ssize_t total = 0;
    ssize_t n = 0;
    while ((n = root_.read(fd, buffer_, buffer_size)) > 0) total += n;
    root_.close(fd);
    return n < 0 ? n : total;
  }

 private:
  static constexpr std::size_t buffer_size = 4096;

  hostkernel::Kernel kernel_;
  hostkernel::Process root_{kernel_};
  char *ones_ = nullptr;
  char *buffer_ = nullptr;
};

struct Operation {
  const char *name;
  const char *path;
  bool write;
};

constexpr Operation operations[] = {
    {"write.brezlo", "/proc/brezlo", true},
    {"write.null", "/dev/null", true},
    {"read.brezlo", "/proc/brezlo", false},
    {"read.version", "/proc/version", false},
};

// One call of an operation; false when it did not do what it should.
class Caller {
 public:
  Caller(BootedKernel &kernel, const Operation &op)
      : kernel_(kernel), op_(op), fd_(op.write ? kernel.open(op.path, O_WRONLY) : -1) {
    if (op.write) return;
    expected_ = kernel.read_cycle(op.path);
    if (expected_ <= 0) fail(op.path, expected_);
  }
  ~Caller() {
    if (fd_ >= 0) kernel_.close(fd_);
  }
  Caller(const Caller &) = delete;
  Caller &operator=(const Caller &) = delete;

  bool call() {
    return op_.write ? kernel_.write_ones(fd_) == 2 : kernel_.read_cycle(op_.path) == expected_;
  }

 private:
  BootedKernel &kernel_;
  const Operation &op_;
  int fd_;
  ssize_t expected_ = 0;
};

void run(benchmark::State &state, const Operation &op) {
  BootedKernel kernel;
  Caller caller(kernel, op);
  bool ok = caller.call();
  const std::uint64_t before = brezlo_bench::heap_allocations.load();
  // The loop's variable only counts the iterations.
  for (auto _ : state) ok &= caller.call();  // NOLINT(clang-analyzer-deadcode.DeadStores)
  const std::uint64_t allocations = brezlo_bench::heap_allocations.load() - before;
  if (!ok) state.SkipWithError("a call failed");
  state.counters["allocs"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Prints the figures of each repetition, for bench/run to gather.
class SampleReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context &) override { return true; }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        std::fprintf(stderr, "brezlo-host-bench: %s: %s\n", name.c_str(),
                     run.error_message.c_str());
        failed_ = true;
        continue;
      }
      const auto rep = static_cast<long long>(run.repetition_index);
      std::printf("sample host.%s %lld %.3f\n", name.c_str(), rep, run.GetAdjustedRealTime());
      for (const auto &[counter, value] : run.counters)
        std::printf("sample host.%s.%s %lld %.6f\n", name.c_str(), counter.c_str(), rep,
                    static_cast<double>(value));
    }
    std::fflush(stdout);
  }

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

// The calls that callgrind counts: nothing else runs inside this function.
extern "C" __attribute__((noinline)) bool brezlo_bench_calls(Caller *caller, long n) {
  bool ok = true;
  for (long i = 0; i < n; i++) ok &= caller->call();
  return ok;
}

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--calls") == 0) {
    for (const Operation &op : operations) {
      if (std::strcmp(op.name, argv[2]) != 0) continue;
      const long n = std::strtol(argv[3], nullptr, 10);
      BootedKernel kernel;
      Caller caller(kernel, op);
      // Untimed calls first: lazy binding and first-use costs stay outside.
      for (long i = 0; i < n; i++) caller.call();
      if (!brezlo_bench_calls(&caller, n)) fail(op.name, -1);
      std::printf("module-text %s", kernel.module_text().c_str());
      return 0;
    }
    fail(argv[2], -1);
  }

  for (const Operation &op : operations)
    benchmark::RegisterBenchmark(op.name, run, op)->Unit(benchmark::kNanosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  SampleReporter reporter;
  if (benchmark::RunSpecifiedBenchmarks(&reporter) == 0 || reporter.failed()) return 1;
  benchmark::Shutdown();
  return 0;
}
