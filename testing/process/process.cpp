// What a child process is on every OS: its output files read, waits by polling.
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "process/process.hpp"

namespace pellox_testing {

namespace {

// A file that cannot be opened gives an empty string, so reading output that is not there yet does
// not fail.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is checked before the clock, so a timeout of 0 still tries it once; on POSIX
  // running() gets its answer from that one try.
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int count_of(std::string_view in, std::string_view text) {
  int n = 0;
  // Matches do not overlap: the search resumes after the whole match, so "aa" is found twice in
  // "aaaa".
  for (auto at = in.find(text); at != std::string_view::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

void Process::set_output_paths(ProcessOptions& options) {
  if (options.out_path.empty() || options.err_path.empty()) {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path() /
                      ("pellox-proc-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    if (options.out_path.empty()) options.out_path = base.string() + ".out";
    if (options.err_path.empty()) options.err_path = base.string() + ".err";
    own_files_ = true;
  }
  out_path_ = options.out_path;
  err_path_ = options.err_path;
}

void Process::remove_output_files() const {
  if (!own_files_) return;
  // The error_code overloads do not throw when a removal fails, which matters because the
  // destructors call this.
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::out() const { return slurp(out_path_); }
std::string Process::err() const { return slurp(err_path_); }

bool Process::wait_for_out(std::string_view text, int times, std::chrono::milliseconds timeout) {
  wait_until([&] { return count_of(out(), text) >= times || !running(); }, timeout);
  // Counted again because the child may write the text and end between the count and the running()
  // check, and that text still counts.
  return count_of(out(), text) >= times;
}

}  // namespace pellox_testing
