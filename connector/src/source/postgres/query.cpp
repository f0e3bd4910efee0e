#include "source/postgres/query.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/core.h>

#include "source/postgres/read_only.hpp"
#include "source/postgres/types.hpp"
#include "source/query.hpp"

namespace pellox_connect::source::postgres {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct BuiltinType {
  Oid oid;
  std::string_view name;
};

// pg_type of the built-in types results usually carry; anything else is looked up afterwards.
constexpr BuiltinType kBuiltins[] = {
    {16, "BOOL"},          {17, "BYTEA"},        {18, "CHAR"},        {19, "NAME"},         {20, "INT8"},
    {21, "INT2"},          {23, "INT4"},         {24, "REGPROC"},     {25, "TEXT"},         {26, "OID"},
    {27, "TID"},           {28, "XID"},          {29, "CID"},         {114, "JSON"},        {142, "XML"},
    {194, "PG_NODE_TREE"}, {600, "POINT"},       {601, "LSEG"},       {602, "PATH"},        {603, "BOX"},
    {604, "POLYGON"},      {628, "LINE"},        {650, "CIDR"},       {700, "FLOAT4"},      {701, "FLOAT8"},
    {705, "UNKNOWN"},      {718, "CIRCLE"},      {774, "MACADDR8"},   {790, "MONEY"},       {829, "MACADDR"},
    {869, "INET"},         {1042, "BPCHAR"},     {1043, "VARCHAR"},   {1082, "DATE"},       {1083, "TIME"},
    {1114, "TIMESTAMP"},   {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1266, "TIMETZ"},     {1560, "BIT"},
    {1562, "VARBIT"},      {1700, "NUMERIC"},    {1790, "REFCURSOR"}, {2205, "REGCLASS"},   {2206, "REGTYPE"},
    {2249, "RECORD"},      {2278, "VOID"},       {2950, "UUID"},      {3220, "PG_LSN"},     {3614, "TSVECTOR"},
    {3615, "TSQUERY"},     {3802, "JSONB"},      {3904, "INT4RANGE"}, {3906, "NUMRANGE"},   {3908, "TSRANGE"},
    {3910, "TSTZRANGE"},   {3912, "DATERANGE"},  {3926, "INT8RANGE"}, {4072, "JSONPATH"},   {4089, "REGNAMESPACE"},
    {1000, "_BOOL"},       {1001, "_BYTEA"},     {1005, "_INT2"},     {1007, "_INT4"},      {1009, "_TEXT"},
    {1014, "_BPCHAR"},     {1015, "_VARCHAR"},   {1016, "_INT8"},     {1021, "_FLOAT4"},    {1022, "_FLOAT8"},
    {1028, "_OID"},        {1115, "_TIMESTAMP"}, {1182, "_DATE"},     {1183, "_TIME"},      {1185, "_TIMESTAMPTZ"},
    {1231, "_NUMERIC"},    {199, "_JSON"},       {2951, "_UUID"},     {3807, "_JSONB"},
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Type names of the columns of the kept result set that are not built-ins, from pg_type.
awaitable<Result<std::map<Oid, std::string>>> lookup_type_names(Connection& conn, const std::vector<Oid>& oids) {
  std::map<Oid, std::string> out;
  if (oids.empty()) co_return out;
  std::string list = "{";
  for (std::size_t i = 0; i < oids.size(); ++i) list += (i ? "," : "") + std::to_string(oids[i]);
  list += "}";
  std::vector<Param> params{Param::text(list)};
  PG_CO_TRY(res, co_await conn.query("SELECT oid::int8, typname::text FROM pg_catalog.pg_type WHERE oid = ANY($1::oid[])",
                                     params));
  for (int r = 0; r < res.rows(); ++r) {
    PG_CO_TRY(oid, get_i64(res, r, 0));
    PG_CO_TRY(name, get_text(res, r, 1));
    out[static_cast<Oid>(oid)] = upper_ascii(name);
  }
  co_return out;
}

}  // namespace

std::string_view builtin_type_name(Oid oid) {
  for (const auto& b : kBuiltins) {
    if (b.oid == oid) return b.name;
  }
  return {};
}

protocol::ResultColumn query_column(std::string name, std::string_view type_name) {
  return protocol::ResultColumn{std::move(name), lower_ascii(type_name), std::nullopt};
}

std::vector<protocol::ResultColumn> query_columns(const PgResult& row) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(static_cast<std::size_t>(row.columns()));
  for (int c = 0; c < row.columns(); ++c) out.push_back(query_column(std::string(row.name(c)), builtin_type_name(row.type(c))));
  return out;
}

awaitable<Result<ReadOnlyMark>> begin_read_only(Connection& conn) {
  if (auto s = co_await conn.execute("BEGIN TRANSACTION READ ONLY"); !s) co_return fail(std::move(s.error()));
  // This SELECT takes the transaction's first snapshot: from then on the server refuses to make
  // the transaction read-write. JSON writes a timestamp in ISO 8601 whatever the DateStyle.
  PG_CO_TRY(res, co_await conn.query("SELECT pg_catalog.to_json(pg_catalog.transaction_timestamp())::text, "
                                     "pg_catalog.pg_backend_pid()::text"));
  PG_CO_TRY(started, get_text(res, 0, 0));
  PG_CO_TRY(backend, get_text(res, 0, 1));
  if (started.size() < 2 || started.front() != '"' || started.back() != '"') {
    co_return fail(fmt::format("unexpected transaction start time {}", started));
  }
  co_return ReadOnlyMark{started.substr(1, started.size() - 2), std::move(backend)};
}

awaitable<Status> check_still_inside(Connection& conn, const ReadOnlyMark& mark) {
  switch (conn.transaction_status()) {
    case PQTRANS_INERROR:  // failed inside it: the batch's own error is the result
      co_return Status{};
    case PQTRANS_INTRANS: {
      // Compared on the server, by functions named in pg_catalog, so that no session setting
      // and no object of the batch's (an operator in another schema) changes the answer.
      std::vector<Param> params{Param::text(mark.started), Param::text(mark.backend)};
      auto r = co_await conn.query(
          "SELECT pg_catalog.timestamptz_eq(pg_catalog.transaction_timestamp(), $1::pg_catalog.timestamptz) AND "
          "pg_catalog.int4eq(pg_catalog.pg_backend_pid(), $2::pg_catalog.int4)",
          params);
      if (r && r->rows() == 1 && !r->is_null(0, 0) && r->text(0, 0) == "t") co_return Status{};
      break;
    }
    default:
      break;
  }
  co_return fail(std::string(kLeftReadOnly));
}

namespace {

awaitable<Result<protocol::QueryResult>> run_on(Connection& conn, const std::string& sql, protocol::QueryMode mode,
                                                uint32_t max_rows, uint64_t budget_ms) {
  const bool read = mode == protocol::QueryMode::Read;
  if (read) {
    if (auto s = co_await conn.execute("SET default_transaction_read_only = on"); !s) co_return fail(std::move(s.error()));
  }
  if (auto s = co_await conn.execute(fmt::format("SET statement_timeout = {}", budget_ms)); !s) {
    co_return fail(std::move(s.error()));
  }
  ReadOnlyMark mark;
  if (read) {
    PG_CO_TRY(m, co_await begin_read_only(conn));
    mark = std::move(m);
  }
  // The server decodes the batch in the session's client encoding: it must be the UTF-8 the
  // read-mode check read it in.
  if (auto e = conn.parameter_status("client_encoding"); e != kUtf8) co_return fail(client_encoding_error(e));
  RowBuffer buffer(row_cap(max_rows));
  if (auto s = co_await conn.start(sql, {}, true); !s) co_return fail(std::move(s.error()));

  bool result_set_open = false;
  uint64_t rows_affected = 0;
  std::vector<Oid> column_types;        // of the kept result set
  std::vector<std::string> type_names;  // its columns' type names, "" until looked up
  std::optional<std::string> error;
  for (;;) {
    PG_CO_TRY(res, co_await conn.next());
    if (!res) break;
    switch (res.status()) {
      case PGRES_SINGLE_TUPLE: {
        if (error) break;
        if (!result_set_open) {
          column_types.clear();
          type_names.clear();
          for (int c = 0; c < res.columns(); ++c) {
            column_types.push_back(res.type(c));
            type_names.emplace_back(builtin_type_name(res.type(c)));
          }
          buffer.reset(query_columns(res));
          result_set_open = true;
        }
        if (buffer.truncated()) break;  // read and dropped without converting
        protocol::Row row;
        row.reserve(static_cast<std::size_t>(res.columns()));
        for (int c = 0; c < res.columns(); ++c) {
          if (res.is_null(0, c)) {
            row.push_back(protocol::Cell::null());
            continue;
          }
          auto text = res.text(0, c);
          if (!valid_utf8(text)) {
            error = fmt::format("invalid UTF-8 in column {} of the result", res.name(c));
            break;
          }
          row.push_back(text_to_cell(type_names[static_cast<std::size_t>(c)], text));
        }
        if (!error) buffer.push(std::move(row));
        break;
      }
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (result_set_open) result_set_open = false;
        else rows_affected += res.command_rows();
        break;
      case PGRES_EMPTY_QUERY:
        break;
      default:
        if (!error) error = result_error(res);
        break;
    }
  }
  if (read) {
    // Whatever the batch did, it must still be inside the transaction begun for it; the
    // transaction's work is then rolled back.
    auto inside = co_await check_still_inside(conn, mark);
    if (conn.transaction_status() != PQTRANS_IDLE) (void)co_await conn.execute("ROLLBACK");
    if (!inside) co_return fail(std::move(inside.error()));
  }
  if (error) co_return fail(std::move(*error));

  // Names of types that are not built-ins (enums, domains' bases, extensions): from pg_type.
  std::vector<Oid> unknown;
  for (std::size_t c = 0; c < column_types.size(); ++c) {
    if (type_names[c].empty()) unknown.push_back(column_types[c]);
  }
  if (!unknown.empty()) {
    // A failed lookup leaves the type's number: the result itself is complete.
    auto looked_up = co_await lookup_type_names(conn, unknown);
    auto names = looked_up ? std::move(*looked_up) : std::map<Oid, std::string>{};
    auto& columns = buffer.columns();
    for (std::size_t c = 0; c < column_types.size() && c < columns.size(); ++c) {
      if (!type_names[c].empty()) continue;
      auto it = names.find(column_types[c]);
      columns[c].source_type = lower_ascii(it != names.end() ? it->second : std::to_string(column_types[c]));
    }
  }
  co_return buffer.take(rows_affected);
}

}  // namespace

awaitable<Result<protocol::QueryResult>> run_query(std::string dsn, std::string sql, protocol::QueryMode mode,
                                                   uint32_t max_rows, uint64_t budget_ms) {
  if (mode == protocol::QueryMode::Read) {
    if (auto refusal = sql::read_mode_refusal(sql, sql::Dialect::Postgres, refused_in_read_mode)) {
      co_return fail(std::move(*refusal));
    }
  }
  PG_CO_TRY(conn, co_await connect(std::move(dsn)));
  std::optional<Result<protocol::QueryResult>> out;
  try {
    out.emplace(co_await run_on(conn, sql, mode, max_rows, budget_ms));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
  }
  if (!out) {
    // Dropped at the budget: the server stops the statement before the connection goes, so a
    // write later in the batch cannot commit after the time-out was reported. The cancellation
    // has been delivered; without a fresh state every further await would end at once.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await conn.cancel_statement();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::move(*out);
}

}  // namespace pellox_connect::source::postgres
