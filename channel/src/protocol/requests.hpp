// Node requests: what the control plane asks of the connector (catalogue browsing, one SQL
// statement, filesystem listing, summary and search). Inbound only: decoded, never encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/json.hpp"

namespace pellox_channel::protocol {

enum class QueryMode : uint8_t { Read, Write };
enum class FsSort : uint8_t { Name, Size, Mtime };

struct ListConnections {
  bool operator==(const ListConnections&) const = default;
};

struct ListTables {
  std::string connection_ref;
  bool operator==(const ListTables&) const = default;
};

struct ListColumns {
  std::string connection_ref;
  std::string schema;
  std::string table;
  bool operator==(const ListColumns&) const = default;
};

struct DescribeTable {
  std::string connection_ref;
  std::string schema;
  std::string table;
  bool operator==(const DescribeTable&) const = default;
};

struct Query {
  std::string connection_ref;
  std::string sql;
  QueryMode mode = QueryMode::Read;
  uint32_t max_rows = 0;
  uint64_t timeout_ms = 0;
  bool operator==(const Query&) const = default;
};

struct ListFilesystems {
  bool operator==(const ListFilesystems&) const = default;
};

// Absent `path` and empty `path` are the same value; absent/null `glob` is no glob, "" is an
// empty glob. What 0 means is decided where the request is carried out.
struct FsLs {
  std::string filesystem_ref;
  std::string path;
  bool all = false;
  FsSort sort = FsSort::Name;
  std::optional<std::string> glob;
  uint32_t depth = 0;
  uint32_t limit = 0;
  uint64_t timeout_ms = 0;
  bool operator==(const FsLs&) const = default;
};

struct FsDu {
  std::string filesystem_ref;
  std::string path;
  uint64_t timeout_ms = 0;
  bool operator==(const FsDu&) const = default;
};

struct FsGrep {
  std::string filesystem_ref;
  std::string path;
  std::string pattern;
  std::optional<std::string> glob;
  uint32_t max_matches = 0;
  uint64_t timeout_ms = 0;
  bool operator==(const FsGrep&) const = default;
};

// Alternatives in wire index order (0 = "list_connections" ... 8 = "fs_grep").
using RequestVerb = std::variant<ListConnections, ListTables, ListColumns, DescribeTable, Query,
                                 ListFilesystems, FsLs, FsDu, FsGrep>;

struct NodeRequest {
  RequestVerb verb;
  bool operator==(const NodeRequest&) const = default;
};

// The part of a command kind that follows its "request" tag.
json::Result<NodeRequest> deserialize_node_request(const json::VariantBody& body);
// The value of `verb`: an object tagged by "verb", or its array form.
json::Result<RequestVerb> deserialize_request_verb(json::ValueRef v);

// One variant's fields, from the members set aside beside its tag (or the elements after it).
json::Result<ListTables> deserialize_verb_list_tables(const json::VariantBody& body);
json::Result<ListColumns> deserialize_verb_list_columns(const json::VariantBody& body);
json::Result<DescribeTable> deserialize_verb_describe_table(const json::VariantBody& body);
json::Result<Query> deserialize_verb_query(const json::VariantBody& body);
json::Result<FsLs> deserialize_verb_fs_ls(const json::VariantBody& body);
json::Result<FsDu> deserialize_verb_fs_du(const json::VariantBody& body);
json::Result<FsGrep> deserialize_verb_fs_grep(const json::VariantBody& body);

json::Result<QueryMode> deserialize_query_mode(json::ValueRef v);
json::Result<FsSort> deserialize_fs_sort(json::ValueRef v);

// Diagnostic forms: `NodeRequest { verb: Query { connection_ref: "pg", ... } }`, `Read`, `Mtime`.
void debug(std::string& out, const NodeRequest& r);
void debug(std::string& out, const RequestVerb& v);
void debug(std::string& out, QueryMode m);
void debug(std::string& out, FsSort s);
std::string fmt_node_request(const NodeRequest& r);
std::string fmt_request_verb(const RequestVerb& v);
std::string fmt_query_mode(QueryMode m);
std::string fmt_fs_sort(FsSort s);

}  // namespace pellox_channel::protocol
