// The filesystem request verbs.
#include <utility>

#include <fmt/format.h>

#include "fs/fs.hpp"
#include "runner/fs_tasks.hpp"

namespace pellox_connect::runner {

namespace {

using protocol::ResponsePayload;
using Answer = std::expected<ResponsePayload, std::string>;

// Runs one filesystem operation on the request lane; `what` names it in a task failure.
template <class Kind, class Work>
awaitable<Answer> on_request_lane(std::string_view what, Work&& work) {
  auto done = co_await runtime::spawn_blocking(runtime::Lane::Request, std::forward<Work>(work));
  if (!done) co_return std::unexpected(fmt::format("{} task: {}", what, task_failure_text(done.error())));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return ResponsePayload{Kind{std::move(**done)}};
}

}  // namespace

std::string task_failure_text(const runtime::TaskFailure& failure) {
  return fmt::format("task on the blocking pool panicked with message {:?}", failure.message);
}

awaitable<Answer> answer_fs_request(Runner& runner, protocol::RequestVerb verb) {
  // The work holds its own pointer to the roots: it may outlive this task.
  auto roots = runner.filesystems;
  switch (verb.index()) {
    case 5:
      co_return ResponsePayload{ResponsePayload::Filesystems{fs::root_names(*roots)}};
    case 6: {
      auto work = [roots, req = std::get<protocol::FsLs>(std::move(verb))] { return fs::list(*roots, req); };
      co_return co_await on_request_lane<ResponsePayload::FsListing>("fs ls", std::move(work));
    }
    case 7: {
      auto work = [roots, req = std::get<protocol::FsDu>(std::move(verb))] { return fs::summarize(*roots, req); };
      co_return co_await on_request_lane<ResponsePayload::FsSummary>("fs du", std::move(work));
    }
    default: {
      auto work = [roots, req = std::get<protocol::FsGrep>(std::move(verb))] { return fs::grep(*roots, req); };
      co_return co_await on_request_lane<ResponsePayload::FsGrepResult>("fs grep", std::move(work));
    }
  }
}

}  // namespace pellox_connect::runner
