// Node requests: one task per request, answered by one `response` report.
#include <fmt/format.h>

#include "runner/fs_tasks.hpp"
#include "runner/runner.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::runner {

namespace {

namespace log = pellox_channel::log;
using protocol::ResponsePayload;

constexpr std::string_view kTarget = "pellox_connect::runner";

using Answer = source::Result<ResponsePayload>;

template <class Kind, class T>
Answer wrap(source::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ResponsePayload{Kind{std::move(*r)}};
}

awaitable<Answer> answer(Runner& runner, protocol::RequestVerb verb) {
  auto& sources = *runner.sources;
  switch (verb.index()) {
    case 0:
      co_return ResponsePayload{ResponsePayload::Connections{co_await sources.list_connections()}};
    case 1: {
      auto& v = std::get<protocol::ListTables>(verb);
      co_return wrap<ResponsePayload::Tables>(co_await sources.list_tables(std::move(v.connection_ref)));
    }
    case 2: {
      auto& v = std::get<protocol::ListColumns>(verb);
      co_return wrap<ResponsePayload::Columns>(
          co_await sources.list_columns(std::move(v.connection_ref), std::move(v.schema), std::move(v.table)));
    }
    case 3: {
      auto& v = std::get<protocol::DescribeTable>(verb);
      co_return wrap<ResponsePayload::TableDescription>(
          co_await sources.describe_table(std::move(v.connection_ref), std::move(v.schema), std::move(v.table)));
    }
    case 4: {
      auto& v = std::get<protocol::Query>(verb);
      log::info(kTarget, "serving ad-hoc query",
                {{"connection", v.connection_ref},
                 {"mode", protocol::fmt_query_mode(v.mode)},
                 {"sql_len", std::to_string(v.sql.size())}});
      co_return wrap<ResponsePayload::QueryResult>(
          co_await sources.query(std::move(v.connection_ref), std::move(v.sql), v.mode, v.max_rows, v.timeout_ms));
    }
    default:  // list_filesystems, fs_ls, fs_du, fs_grep
      co_return co_await answer_fs_request(runner, std::move(verb));
  }
}

}  // namespace

awaitable<void> handle_request(std::shared_ptr<Runner> runner, Uuid request_id, protocol::RequestVerb verb) {
  auto outcome = co_await answer(*runner, std::move(verb));
  protocol::NodeResponse response;
  response.request_id = request_id;
  if (outcome) {
    response.payload = std::move(*outcome);
  } else {
    log::warn(kTarget, "browse request failed", {{"request_id", request_id.to_string()}, {"error", outcome.error()}});
    response.error = std::move(outcome.error());
  }
  co_await send_report(*runner, protocol::Report(std::in_place_type<protocol::NodeResponse>, std::move(response)));
}

}  // namespace pellox_connect::runner
