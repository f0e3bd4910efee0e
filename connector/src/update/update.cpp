#include "update/update.hpp"

#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "paths.hpp"
#include "platform/new_file.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "service/swap.hpp"
#include "update/digest.hpp"
#include "update/http.hpp"
#include "update/url.hpp"
#include "update_guard.hpp"

namespace pellox_connect::update {

namespace asio = boost::asio;
namespace log = pellox_channel::log;
namespace runtime = pellox_channel::runtime;
using namespace asio::experimental::awaitable_operators;
using platform::path_text;

namespace {

constexpr std::string_view kTarget = "pellox_connect::update";
constexpr std::string_view kBackgroundFailed = "background task failed";

template <class T>
using Result = std::expected<T, std::string>;

// Runs the job's blocking file work on the request lane; when the pool itself fails, the error is
// `failed`.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F work, std::string failed) {
  auto r = co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(work));
  if (!r) co_return std::unexpected(std::move(failed));
  co_return std::move(*r);
}

// The download file of one attempt, shared with pool writes that may outlive it (a timed-out
// attempt stops waiting; its last write still runs).
struct DownloadState {
  std::optional<platform::NewFile> file;
  Sha256 hash;
};

// Hashes the body and writes it to the download file as it arrives.
class DownloadSink final : public BodySink {
 public:
  DownloadSink(std::shared_ptr<DownloadState> state, std::filesystem::path path)
      : state_(std::move(state)), path_(std::move(path)) {}

  asio::awaitable<bool> write(std::vector<char> bytes) override {
    auto work = [state = state_, bytes = std::move(bytes)]() -> platform::FileResult<void> {
      state->hash.update(bytes);
      return state->file->write(bytes);
    };
    try {
      auto r = co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(work));
      if (!r) {
        error_ = fmt::format("write {}: {}", path_text(path_), kBackgroundFailed);
      } else if (!*r) {
        error_ = fmt::format("write {}: {}", path_text(path_), r->error().message);
      }
    } catch (...) {
      // The attempt was abandoned (its time-out passed): the fetch reports that.
      error_ = fmt::format("write {}: {}", path_text(path_), "cancelled");
      cancelled_ = true;
    }
    co_return !error_;
  }

  // A failure of our own file, which ends the download without another attempt.
  std::optional<std::string> local_error() const { return cancelled_ ? std::nullopt : error_; }

 private:
  std::shared_ptr<DownloadState> state_;
  std::filesystem::path path_;
  std::optional<std::string> error_;
  bool cancelled_ = false;
};

// A fetch never throws: a select branch that throws would not end the select.
asio::awaitable<Result<void>> guarded_fetch(std::string url, FetchOptions options, BodySink& sink) {
  try {
    co_return co_await http_get(url, std::move(options), sink);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("GET {}: {}", redact_url(url), e.what()));
  }
}

asio::awaitable<void> expire_after(std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// One attempt under its time-out, on a strand of its own so the time-out and the fetch never run
// at once.
asio::awaitable<Result<void>> timed_fetch(std::string url, FetchOptions options, BodySink& sink,
                                          std::chrono::seconds limit) {
  auto fetch = guarded_fetch(std::move(url), std::move(options), sink);
  auto expire = expire_after(limit);
  auto r = co_await (std::move(fetch) || std::move(expire));
  if (r.index() == 1) co_return std::unexpected(fmt::format("timed out after {}s", limit.count()));
  co_return std::move(std::get<0>(r));
}

// Removes the download file, whatever is there; a missing file is no error.
asio::awaitable<void> discard(std::filesystem::path path) {
  auto work = [path] { (void)platform::remove_file(path); };
  co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(work));
}

// One attempt: a fresh download file, the fetch into it, the file flushed. The digest's text on
// success; `local` is set when the failure was ours (the file), not the download's.
asio::awaitable<Result<std::string>> attempt(const std::string& url, const Options& options,
                                             const std::filesystem::path& path, bool& local) {
  auto state = std::make_shared<DownloadState>();
  auto open = [state, path]() -> Result<void> {
    // A stale download (of an earlier job, or a link planted there) goes; the new file cannot be
    // opened through a link.
    (void)platform::remove_file(path);
    auto f = platform::NewFile::create(path, true);
    if (!f) return std::unexpected(fmt::format("write {}: {}", path_text(path), f.error().message));
    state->file.emplace(std::move(*f));
    return {};
  };
  const auto write_failed = fmt::format("write {}: {}", path_text(path), kBackgroundFailed);
  if (auto ok = co_await on_pool(std::move(open), write_failed); !ok) {
    local = true;
    co_return std::unexpected(ok.error());
  }

  DownloadSink sink(state, path);
  FetchOptions fetch_options;
  fetch_options.tls_roots = options.tls_roots;
  fetch_options.body_limit = options.max_artifact_bytes;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto fetch = timed_fetch(url, std::move(fetch_options), sink, options.attempt_timeout);
  auto fetched = co_await asio::co_spawn(strand, std::move(fetch), asio::use_awaitable);
  if (auto e = sink.local_error()) {
    local = true;
    co_return std::unexpected(std::move(*e));
  }
  if (!fetched) co_return std::unexpected(fetched.error());

  auto finish = [state, path]() -> Result<std::string> {
    if (auto ok = state->file->sync(); !ok)
      return std::unexpected(fmt::format("write {}: {}", path_text(path), ok.error().message));
    state->file->close();
    const auto digest = state->hash.finish();
    std::string hex;
    to_hex(hex, digest);
    return hex;
  };
  auto done = co_await on_pool(std::move(finish), write_failed);
  if (!done) local = true;
  co_return done;
}

// Up to `attempts` downloads into `path`, a pause between them; the digest of the one that
// succeeded. A failure of our own file is not retried.
asio::awaitable<Result<std::string>> download_with_retry(const std::string& url, const Options& options,
                                                         const std::filesystem::path& path) {
  std::string last;
  for (int n = 1; n <= options.attempts; ++n) {
    bool local = false;
    auto r = co_await attempt(url, options, path, local);
    if (r) co_return r;
    co_await discard(path);
    if (local) co_return r;
    last = r.error();
    if (n == options.attempts) break;
    log::warn(kTarget, "artifact download failed; retrying", {{"attempt", std::to_string(n)}, {"error", last}});
    asio::steady_timer pause(co_await asio::this_coro::executor, options.retry_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(fmt::format("download {} failed: {}", redact_url(url), last));
}

}  // namespace

std::expected<void, std::string> smoke_test(const std::filesystem::path& program, std::chrono::milliseconds timeout) {
  platform::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {"--version"};
  spec.stdout_to = platform::ChildOutput::Null;
  spec.stderr_to = platform::ChildOutput::Null;
  spec.timeout = timeout;
  auto r = platform::run_process(spec);
  const auto shown = path_text(program);
  if (!r) return std::unexpected(fmt::format("smoke test exec {}: {}", shown, r.error().message));
  if (r->timed_out) return std::unexpected(fmt::format("smoke test timed out: {} --version", shown));
  if (!r->status.success())
    return std::unexpected(fmt::format("staged binary failed smoke test: {} --version exited with {}", shown,
                                       platform::exit_status_text(r->status)));
  return {};
}

asio::awaitable<std::expected<std::filesystem::path, std::string>> stage(Request request, Options options) {
  const std::string url = artifact_url(request.channel_url, request.artifact_url);
  if (auto ok = paths::check_release_name(request.target_version); !ok)
    co_return std::unexpected(fmt::format("target {}", ok.error()));

  const auto folder = paths::release_dir(request.target_version);
  auto make_folder = [folder]() -> Result<void> {
    if (auto ok = platform::create_directories(folder); !ok)
      return std::unexpected(fmt::format("create {}: {}", path_text(folder), ok.error().message));
    return {};
  };
  const auto create_failed = fmt::format("create {}: {}", path_text(folder), kBackgroundFailed);
  if (auto ok = co_await on_pool(std::move(make_folder), create_failed); !ok)
    co_return std::unexpected(ok.error());

  log::info(kTarget, "downloading update artifact", {{"url", redact_url(url)}});
  const std::string exe(platform::executable_name());
  const auto download = folder / fmt::format(".{}.download", exe);
  const auto staged = folder / exe;
  auto digest = co_await download_with_retry(url, options, download);
  if (!digest) co_return std::unexpected(digest.error());
  if (!digest_matches(request.sha256, *digest)) {
    co_await discard(download);
    co_return std::unexpected(fmt::format("sha256 mismatch: expected {}, got {}", request.sha256, *digest));
  }

  auto move_in = [download, staged, folder]() -> Result<void> {
    // The download's own entry is made durable first, then the rename that replaces the staged file.
    if (auto ok = platform::sync_folder(folder); !ok)
      return std::unexpected(fmt::format("write {}: {}", path_text(download), ok.error().message));
    if (auto ok = platform::rename_file(download, staged); !ok)
      return std::unexpected(fmt::format("stage {}: {}", path_text(staged), ok.error().message));
    if (auto ok = platform::sync_folder(folder); !ok)
      return std::unexpected(fmt::format("stage {}: {}", path_text(staged), ok.error().message));
    return {};
  };
  const auto stage_failed = fmt::format("stage {}: {}", path_text(staged), kBackgroundFailed);
  if (auto ok = co_await on_pool(std::move(move_in), stage_failed); !ok)
    co_return std::unexpected(ok.error());

  auto smoke = [staged, timeout = options.smoke_timeout]() { return smoke_test(staged, timeout); };
  const auto smoke_failed = fmt::format("smoke test exec {}: {}", path_text(staged), kBackgroundFailed);
  if (auto ok = co_await on_pool(std::move(smoke), smoke_failed); !ok)
    co_return std::unexpected(ok.error());
  co_return staged;
}

asio::awaitable<std::expected<void, std::string>> apply(Request request, Options options) {
  const std::string version = request.target_version;
  auto staged = co_await stage(std::move(request), std::move(options));
  if (!staged) co_return std::unexpected(staged.error());
  if (auto armed = update_guard::arm(version); !armed) co_return std::unexpected(armed.error());
  if (auto installed = service::install_current_exe(*staged); !installed)
    co_return std::unexpected(installed.error());
  co_return std::expected<void, std::string>();
}

}  // namespace pellox_connect::update
