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

// Kind is named by the caller because the value type alone does not say which payload alternative
// it belongs to; T is deduced. An error text passes through unchanged, so the source layer's
// wording is what handle_request logs and sends.
template <class Kind, class T>
Answer wrap(source::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ResponsePayload{Kind{std::move(*r)}};
}

// Each awaited result is named before it is used: g++ 12 destroys a temporary that holds a
// co_await twice.
awaitable<Answer> answer_one(Runner& runner, protocol::ListConnections) {
  // The names go straight into the payload without wrap: this verb has no error branch.
  auto names = co_await runner.sources->list_connections();
  co_return ResponsePayload{ResponsePayload::Connections{std::move(names)}};
}

awaitable<Answer> answer_one(Runner& runner, protocol::ListTables v) {
  auto tables = co_await runner.sources->list_tables(std::move(v.connection_ref));
  co_return wrap<ResponsePayload::Tables>(std::move(tables));
}

awaitable<Answer> answer_one(Runner& runner, protocol::ListColumns v) {
  auto columns =
      co_await runner.sources->list_columns(std::move(v.connection_ref), std::move(v.schema), std::move(v.table));
  co_return wrap<ResponsePayload::Columns>(std::move(columns));
}

awaitable<Answer> answer_one(Runner& runner, protocol::DescribeTable v) {
  auto table =
      co_await runner.sources->describe_table(std::move(v.connection_ref), std::move(v.schema), std::move(v.table));
  co_return wrap<ResponsePayload::TableDescription>(std::move(table));
}

awaitable<Answer> answer_one(Runner& runner, protocol::Query v) {
  // This has to come before the query call, which moves connection_ref and sql out of v. Only the
  // length of the SQL is logged, not its text.
  log::info(kTarget, "serving ad-hoc query",
            {{"connection", v.connection_ref},
             {"mode", protocol::fmt_query_mode(v.mode)},
             {"sql_len", std::to_string(v.sql.size())}});
  auto result =
      co_await runner.sources->query(std::move(v.connection_ref), std::move(v.sql), v.mode, v.max_rows, v.timeout_ms);
  co_return wrap<ResponsePayload::QueryResult>(std::move(result));
}

// One overload per verb: a verb added to the protocol and not here does not compile.
struct Answering {
  Runner& runner;
  awaitable<Answer> operator()(protocol::ListConnections v) const { return answer_one(runner, v); }
  // std::visit is given an lvalue, so the verb binds by reference and its strings are moved out,
  // leaving the caller's variant moved-from.
  awaitable<Answer> operator()(protocol::ListTables& v) const { return answer_one(runner, std::move(v)); }
  awaitable<Answer> operator()(protocol::ListColumns& v) const { return answer_one(runner, std::move(v)); }
  awaitable<Answer> operator()(protocol::DescribeTable& v) const { return answer_one(runner, std::move(v)); }
  awaitable<Answer> operator()(protocol::Query& v) const { return answer_one(runner, std::move(v)); }
  awaitable<Answer> operator()(protocol::ListFilesystems& v) const { return filesystem(std::move(v)); }
  awaitable<Answer> operator()(protocol::FsLs& v) const { return filesystem(std::move(v)); }
  awaitable<Answer> operator()(protocol::FsDu& v) const { return filesystem(std::move(v)); }
  awaitable<Answer> operator()(protocol::FsGrep& v) const { return filesystem(std::move(v)); }
  template <class Verb>
  awaitable<Answer> filesystem(Verb v) const {
    // The verb goes back into the variant because answer_fs_request switches on its index: 5 is
    // ListFilesystems, 6 FsLs, 7 FsDu, and the rest is read as FsGrep. Reordering the alternatives
    // of RequestVerb means changing those numbers too.
    return answer_fs_request(runner, protocol::RequestVerb(std::move(v)));
  }
};

awaitable<Answer> answer(Runner& runner, protocol::RequestVerb verb) {
  // The visitor is a temporary that is gone before the coroutine first runs. That works because
  // its operators are plain functions: the coroutine they return holds the verb by value and
  // refers to the Runner, not to the visitor. An operator turned into a coroutine would keep a
  // dangling `this`.
  auto answering = std::visit(Answering{runner}, verb);
  co_return co_await std::move(answering);
}

}  // namespace

// The shared pointer is taken by value so that the Runner outlives the request: answer and the
// coroutines below it hold only a reference.
awaitable<void> handle_request(std::shared_ptr<Runner> runner, Uuid request_id, protocol::RequestVerb verb) {
  auto outcome = co_await answer(*runner, std::move(verb));
  protocol::NodeResponse response;
  response.request_id = request_id;
  // Either payload or error is filled in, not both, and request_id is set in both cases so the
  // answer can be matched to its request.
  if (outcome) {
    response.payload = std::move(*outcome);
  } else {
    // Logged first, since the next statement moves the error text away.
    log::warn(kTarget, "browse request failed", {{"request_id", request_id.to_string()}, {"error", outcome.error()}});
    response.error = std::move(outcome.error());
  }
  protocol::Report report(std::in_place_type<protocol::NodeResponse>, std::move(response));
  co_await send_report(*runner, std::move(report));
}

}  // namespace pellox_connect::runner
