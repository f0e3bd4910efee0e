// The copy job.
#include "runner/fs_tasks.hpp"

#include <atomic>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/fs.hpp"
#include "platform/tree.hpp"
#include "runner/chunk_window.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "transport/outbound.hpp"

namespace pellox_connect::runner {

namespace {

namespace log = pellox_channel::log;
using pellox_channel::transport::client::Delivery;

constexpr std::string_view kTarget = "pellox_connect::runner";
// Caps how many failure texts a job keeps, not how many failures it counts: with 25 failed files
// the final message says 25 and lists the first 20.
constexpr std::size_t kNotes = 20;

// Ends the whole job, since no later file could be reported either; FileFailed costs one file and
// the job goes on to the next.
struct ChannelClosed {};
struct FileFailed {
  std::string text;
};
using CopyStreamError = std::variant<ChannelClosed, FileFailed>;

// Sets the plan's cancel flag however the job ends: a stop_job abort unwinds the job while the
// plan may still be walking on the blocking pool.
struct CancelOnExit {
  // Shared, because the planning work holds a copy and may still read the flag after the job's
  // frame is gone.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~CancelOnExit() { flag->store(true); }
};

// Takes the registry lock and removes the job's entry by the token start_job reserved for it. Each
// path by which run_copy_job returns ends here, after any final status has been sent, so the id
// stays taken until then.
awaitable<void> leave_registry(Runner& r, const Uuid& job_id, uint64_t token) {
  auto locked = co_await r.jobs.lock();
  locked.remove_own(job_id, token);
}

// Sends one file as a sequence of FileChunk reports, reading a chunk, encoding it and waiting for
// room in the window before each send. A failure midway leaves the chunks already sent as they
// are, but none of them was marked `last`.
awaitable<std::expected<void, CopyStreamError>> stream_planned_file(Runner& r, const Uuid& job_id,
                                                                    const std::filesystem::path& root,
                                                                    const fs::PlannedFile& file, uint64_t chunk) {
  using Fail = std::unexpected<CopyStreamError>;
  // Opened again here: a file that changed kind, moved or vanished since planning fails now.
  auto open = [root, path = file.path] { return fs::open_regular_file(root, path); };
  auto opened = co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(open));
  // Two layers can fail: the pool task itself, reported here, and the open it ran, whose own
  // message is passed on below.
  if (!opened) co_return Fail(FileFailed{fmt::format("open task: {}", task_failure_text(opened.error()))});
  if (!*opened) co_return Fail(FileFailed{std::move(opened->error())});
  // Shared with the reads on the pool: an abort leaves a running read its file and buffer.
  auto handle = std::make_shared<platform::Handle>(std::move(**opened));
  // One buffer serves every chunk. That holds because reads are awaited one at a time and the
  // bytes are encoded into the report before the next read overwrites them.
  auto buffer = std::make_shared<std::string>(chunk, '\0');
  const Uuid file_id = Uuid::v7();
  ChunkWindow confirmed;
  uint64_t offset = 0;
  // The planned size sets the end, so bytes appended since planning are not sent. With 150000
  // bytes and a chunk of 65536 the offsets are 0, 65536 and 131072, and the last length is 18928.
  while (offset < file.size) {
    const uint64_t length = std::min(file.size - offset, chunk);
    auto read = [handle, buffer, length]() -> std::expected<uint64_t, std::string> {
      uint64_t filled = 0;
      // A single read may return fewer bytes than asked, so it repeats until the chunk is full;
      // zero bytes means end of file. No offset is passed: the handle's own position carries over
      // from chunk to chunk, so reads must stay in order.
      while (filled < length) {
        auto got = platform::read_some(*handle, buffer->data() + filled, length - filled);
        if (!got) return std::unexpected(got.error().message);
        if (*got == 0) break;
        filled += *got;
      }
      return filled;
    };
    auto got = co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(read));
    if (!got) co_return Fail(FileFailed{fmt::format("read at {}: {}", offset, task_failure_text(got.error()))});
    if (!*got) co_return Fail(FileFailed{fmt::format("read at {}: {}", offset, got->error())});
    // A short chunk means the file ended before its planned size. If 150000 bytes were planned and
    // 100000 remain, the second chunk gets 34464 and the text says EOF at 100000 of 150000.
    if (**got < length) {
      co_return Fail(FileFailed{fmt::format("file shrank mid-copy (EOF at {} of {} bytes)", offset + **got, file.size)});
    }
    protocol::FileChunk piece;
    piece.job_id = job_id;
    piece.file_id = file_id;
    piece.relative_path = file.relative;
    piece.offset = offset;
    piece.data = protocol::file_data_base64(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer->data()), static_cast<std::size_t>(length)));
    piece.file_size = file.size;
    piece.last = offset + length == file.size;
    // Measured on the encoded data, which is what waits in memory, and before `piece` is moved
    // into the frame.
    const uint64_t bytes = piece.data.size();
    // Room is made before the send, and `add` below books the same byte count, so the window's
    // accounting matches what went out.
    co_await confirmed.make_room(bytes);
    if (confirmed.never()) co_return Fail(ChannelClosed{});
    protocol::ClientFrame frame(std::in_place_type<protocol::Report>,
                                protocol::Report(std::in_place_type<protocol::FileChunk>, std::move(piece)));
    auto sender = r.outbound;
    Delivery delivery = co_await sender.send_tracked(std::move(frame));
    if (sender.receiver_gone()) co_return Fail(ChannelClosed{});
    confirmed.add(std::move(delivery), bytes);
    offset += length;
  }
  // The file counts as streamed once the control plane has read every chunk of it.
  co_await confirmed.settle_all();
  if (confirmed.never()) co_return Fail(ChannelClosed{});
  co_return std::expected<void, CopyStreamError>();
}

}  // namespace

// Zero selects 1048576; other values are held between 65536 and 4194304, so 1000 becomes 65536 and
// 10000000 becomes 4194304. The result is never zero, which the loop in stream_planned_file needs
// in order to advance.
uint64_t copy_chunk_size(uint32_t chunk_bytes) {
  if (chunk_bytes == 0) return 1048576;
  return std::clamp<uint64_t>(chunk_bytes, 65536, 4194304);
}

// Plans the whole copy on the blocking pool, then streams the files one after another. The status
// goes from Accepted to Running once there is a plan with files, then to Completed or Failed; a
// closed channel ends the job with no final status.
awaitable<void> run_copy_job(std::shared_ptr<Runner> runner, protocol::CopyFileSpec spec, uint64_t token) {
  Runner& r = *runner;
  const std::string job = spec.job_id.to_string();
  log::info(kTarget, "copy job accepted",
            {{"job_id", job}, {"filesystem", spec.filesystem_ref}, {"path", spec.path},
             {"recursive", spec.recursive ? "true" : "false"}});
  co_await send_job_status(r, spec.job_id, protocol::JobState::Accepted, 0, std::nullopt, std::nullopt);

  CancelOnExit cancel;
  // The work owns copies of all it uses, so it can outlive this coroutine. plan_copy gets a raw
  // pointer to the flag, which the captured shared_ptr keeps valid.
  auto plan_work = [roots = r.filesystems, spec, flag = cancel.flag] { return fs::plan_copy(*roots, spec, flag.get()); };
  auto planned = co_await runtime::spawn_blocking(runtime::Lane::Request, std::move(plan_work));
  fs::Result<fs::CopyPlan> plan =
      planned ? std::move(*planned) : std::unexpected(fmt::format("copy plan task: {}", task_failure_text(planned.error())));
  if (!plan) {
    log::error(kTarget, "copy job failed in pre-flight", {{"job_id", job}, {"error", plan.error()}});
    co_await send_job_status(r, spec.job_id, protocol::JobState::Failed, 0, std::nullopt, plan.error());
    co_await leave_registry(r, spec.job_id, token);
    co_return;
  }
  // A plan without files is a failure, not an empty success; the text carries the skip count and
  // notes to say why.
  if (plan->files.empty()) {
    const std::string text = fmt::format("nothing to copy under '{}' ({} entr(ies) skipped: {})", spec.path,
                                         plan->skipped, fmt::join(plan->notes, "; "));
    log::warn(kTarget, text, {{"job_id", job}});
    co_await send_job_status(r, spec.job_id, protocol::JobState::Failed, 0, std::nullopt, text);
    co_await leave_registry(r, spec.job_id, token);
    co_return;
  }

  const uint64_t chunk = copy_chunk_size(spec.chunk_bytes);
  log::info(kTarget, "copy plan ready; streaming",
            {{"job_id", job}, {"files", std::to_string(plan->files.size())},
             {"bytes", std::to_string(plan->total_bytes)}, {"skipped", std::to_string(plan->skipped)}});
  co_await send_job_status(r, spec.job_id, protocol::JobState::Running, 0, std::nullopt, std::nullopt);

  uint64_t files_ok = 0;
  uint64_t failed_count = 0;
  std::vector<std::string> failures;
  for (const auto& file : plan->files) {
    auto streamed = co_await stream_planned_file(r, spec.job_id, plan->root, file, chunk);
    if (streamed) {
      ++files_ok;
      continue;
    }
    if (std::holds_alternative<ChannelClosed>(streamed.error())) {
      log::warn(kTarget, "outbound channel closed mid-copy; abandoning job", {{"job_id", job}});
      co_await leave_registry(r, spec.job_id, token);
      co_return;
    }
    // Counted even when the text is dropped, so the total in the message stays right.
    ++failed_count;
    if (failures.size() < kNotes) {
      failures.push_back(fmt::format("{}: {}", file.relative, std::get<FileFailed>(streamed.error()).text));
    }
  }

  std::vector<std::string> parts;
  if (plan->skipped > 0) {
    parts.push_back(fmt::format("{} entr(ies) skipped in pre-flight: {}", plan->skipped, fmt::join(plan->notes, "; ")));
  }
  if (failed_count > 0) {
    parts.push_back(fmt::format("{} file(s) failed to stream: {}", failed_count, fmt::join(failures, "; ")));
  }
  // Stays empty when nothing was skipped and nothing failed; otherwise the skipped and failed
  // parts are joined by " | ".
  std::optional<std::string> message;
  if (!parts.empty()) message = fmt::format("{}", fmt::join(parts, " | "));
  // One streamed file is enough for Completed: of three files with one failure, the status carries
  // 2 and the message names the third. In the other branch every file failed, so the message is
  // always set.
  if (files_ok > 0) {
    log::info(kTarget, "copy job completed",
              {{"job_id", job}, {"files_ok", std::to_string(files_ok)}, {"failed_count", std::to_string(failed_count)}});
    co_await send_job_status(r, spec.job_id, protocol::JobState::Completed, files_ok, std::nullopt, std::move(message));
  } else {
    log::error(kTarget, "copy job failed: no file streamed", {{"job_id", job}});
    co_await send_job_status(r, spec.job_id, protocol::JobState::Failed, 0, std::nullopt, std::move(message));
  }
  co_await leave_registry(r, spec.job_id, token);
}

}  // namespace pellox_connect::runner
