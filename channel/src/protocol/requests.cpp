/*
 * Turns a decoded JSON request body into a typed NodeRequest holding one RequestVerb, and renders
 * those types back as diagnostic text. Decoding is table driven: the verb's tag is matched to a
 * position in a list of names, that position selects a per-verb reader, and the reader receives
 * each field as an index into its field table together with the value. The tables and the enums
 * that name their positions must therefore stay in the same order. A failure at any level is
 * returned as the error of the whole request. The diagnostic half is separate, spells out its own
 * field names and appends to a string the caller supplies.
 */
#include "protocol/requests.hpp"

#include <array>
#include <iterator>
#include <variant>

#include "protocol/debug_form.hpp"
#include "protocol/field_decode.hpp"

namespace pellox_channel::protocol {

using json::FieldSpec;
using json::Presence;
using json::RecordShape;
using json::Result;
using json::Status;
using json::ValueRef;

namespace {

// The position of a tag is its meaning: "fs_ls" stands at index 6, which deserialize_request_verb
// casts to VerbTag::FsLs. Add new tags at the same place here, in VerbTag and in RequestVerb.
constexpr std::array<std::string_view, 9> kVerbTags = {
    "list_connections", "list_tables", "list_columns", "describe_table", "query",
    "list_filesystems", "fs_ls",       "fs_du",        "fs_grep"};
// kVerbTags by name, in the order of RequestVerb's alternatives: a tag added there and not here
// fails the assertion, and one added here and not to a switch is named by the compiler.
enum class VerbTag : std::size_t {
  ListConnections, ListTables, ListColumns, DescribeTable, Query, ListFilesystems, FsLs, FsDu, FsGrep
};
// Both assertions compare counts only (here 9 == 8 + 1). Two swapped tags would still compile, and
// each would then be decoded as the other verb.
static_assert(kVerbTags.size() == static_cast<std::size_t>(VerbTag::FsGrep) + 1);
static_assert(std::variant_size_v<RequestVerb> == kVerbTags.size());
// The enum reader is given just the enum type and this list, so keep the names in the order of
// QueryMode's enumerators; the same goes for kFsSorts and FsSort.
constexpr std::array<std::string_view, 2> kQueryModes = {"read", "write"};
constexpr std::array<std::string_view, 3> kFsSorts = {"name", "size", "mtime"};

constexpr FieldSpec kListTablesFields[] = {{"connection_ref", Presence::Required}};
// Shared by ListColumns and DescribeTable, so a field added here becomes part of both verbs.
constexpr FieldSpec kTableRefFields[] = {
    {"connection_ref", Presence::Required}, {"schema", Presence::Required}, {"table", Presence::Required}};
constexpr FieldSpec kQueryFields[] = {{"connection_ref", Presence::Required},
                                      {"sql", Presence::Required},
                                      {"mode", Presence::Required},
                                      {"max_rows", Presence::Required},
                                      {"timeout_ms", Presence::Required}};
// Only filesystem_ref has to be present. glob is the one OptionalDefault entry, and it is also the
// one read with read_optional_string; keep the two choices paired, as kFsGrepFields does.
// timeout_ms may be left out of the three filesystem verbs, while kQueryFields requires it.
constexpr FieldSpec kFsLsFields[] = {{"filesystem_ref", Presence::Required}, {"path", Presence::Default},
                                     {"all", Presence::Default},             {"sort", Presence::Default},
                                     {"glob", Presence::OptionalDefault},    {"depth", Presence::Default},
                                     {"limit", Presence::Default},           {"timeout_ms", Presence::Default}};
constexpr FieldSpec kFsDuFields[] = {
    {"filesystem_ref", Presence::Required}, {"path", Presence::Default}, {"timeout_ms", Presence::Default}};
constexpr FieldSpec kFsGrepFields[] = {{"filesystem_ref", Presence::Required}, {"path", Presence::Default},
                                       {"pattern", Presence::Required},        {"glob", Presence::OptionalDefault},
                                       {"max_matches", Presence::Default},     {"timeout_ms", Presence::Default}};
constexpr FieldSpec kNodeRequestFields[] = {{"verb", Presence::Required}};

// The field tables by name: a field added to a table and not here fails the assertion, and one
// added here and not to its switch is named by the compiler.
enum class TableRefField : std::size_t { ConnectionRef, Schema, Table };
// Checks the number of fields, not their order. Since all three are strings, exchanging "schema"
// and "table" in the table alone would compile and decode without an error, with each text stored
// in the other member.
static_assert(std::size(kTableRefFields) == static_cast<std::size_t>(TableRefField::Table) + 1);
enum class QueryField : std::size_t { ConnectionRef, Sql, Mode, MaxRows, TimeoutMs };
static_assert(std::size(kQueryFields) == static_cast<std::size_t>(QueryField::TimeoutMs) + 1);
// The filesystem verbs can't share one enum because their positions differ: index 2 is All here,
// TimeoutMs in FsDuField and Pattern in FsGrepField.
enum class FsLsField : std::size_t { FilesystemRef, Path, All, Sort, Glob, Depth, Limit, TimeoutMs };
static_assert(std::size(kFsLsFields) == static_cast<std::size_t>(FsLsField::TimeoutMs) + 1);
enum class FsDuField : std::size_t { FilesystemRef, Path, TimeoutMs };
static_assert(std::size(kFsDuFields) == static_cast<std::size_t>(FsDuField::TimeoutMs) + 1);
enum class FsGrepField : std::size_t { FilesystemRef, Path, Pattern, Glob, MaxMatches, TimeoutMs };
static_assert(std::size(kFsGrepFields) == static_cast<std::size_t>(FsGrepField::TimeoutMs) + 1);

const RecordShape kListTables{"struct variant RequestVerb::ListTables", kListTablesFields};
const RecordShape kListColumns{"struct variant RequestVerb::ListColumns", kTableRefFields};
const RecordShape kDescribeTable{"struct variant RequestVerb::DescribeTable", kTableRefFields};
const RecordShape kQuery{"struct variant RequestVerb::Query", kQueryFields};
const RecordShape kFsLs{"struct variant RequestVerb::FsLs", kFsLsFields};
const RecordShape kFsDu{"struct variant RequestVerb::FsDu", kFsDuFields};
const RecordShape kFsGrep{"struct variant RequestVerb::FsGrep", kFsGrepFields};
// Variants without fields: every member beside the tag is skipped; in the array form any
// element after the tag is one too many.
const RecordShape kUnitVariant{"unit variant RequestVerb", {}};
const RecordShape kNodeRequest{"struct NodeRequest", kNodeRequestFields};
// The tag member has the same name as the NodeRequest field that holds the verb, so the word
// appears twice in a request: {"verb":{"verb":"list_tables","connection_ref":"x"}}. The outer one
// is found through kNodeRequestFields, the inner one through this shape.
const json::TaggedShape kVerbShape{"internally tagged enum RequestVerb", "verb", kVerbTags};

// ListColumns and DescribeTable share their fields.
template <class T>
Result<T> read_table_ref(const json::VariantBody& body, const RecordShape& shape) {
  // T needs string members named connection_ref, schema and table; nothing else ties the two verbs
  // together. The shape is passed in so that each verb keeps its own record name over the common
  // field table.
  return read_into<T>(body, shape, [](T& out, std::size_t field, ValueRef v) -> Status {
    switch (static_cast<TableRefField>(field)) {
      case TableRefField::ConnectionRef: return assign_field(out.connection_ref, json::read_string(v));
      case TableRefField::Schema: return assign_field(out.schema, json::read_string(v));
      case TableRefField::Table: return assign_field(out.table, json::read_string(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// Lifts a verb's own result into the variant. The error has to be handled first, because
// dereferencing a failed result is not valid. The alternative is chosen by T's type, not by its
// index, so this step does not depend on the order of RequestVerb.
template <class T>
Result<RequestVerb> to_verb(Result<T> r) {
  if (!r) return json::fail(std::move(r.error()));
  return RequestVerb(std::move(*r));
}

}  // namespace

Result<QueryMode> deserialize_query_mode(ValueRef v) { return read_unit_enum<QueryMode>(v, kQueryModes); }
Result<FsSort> deserialize_fs_sort(ValueRef v) { return read_unit_enum<FsSort>(v, kFsSorts); }

Result<ListTables> deserialize_verb_list_tables(const json::VariantBody& body) {
  // The index is ignored because the table has a single entry. A second field would also land in
  // connection_ref unless this becomes a switch over a field enum like the other readers, and no
  // assertion guards that here.
  return read_into<ListTables>(body, kListTables, [](ListTables& out, std::size_t, ValueRef v) -> Status {
    return assign_field(out.connection_ref, json::read_string(v));
  });
}

Result<ListColumns> deserialize_verb_list_columns(const json::VariantBody& body) {
  return read_table_ref<ListColumns>(body, kListColumns);
}

Result<DescribeTable> deserialize_verb_describe_table(const json::VariantBody& body) {
  return read_table_ref<DescribeTable>(body, kDescribeTable);
}

Result<Query> deserialize_verb_query(const json::VariantBody& body) {
  // The integer widths differ: 4294967296 fits timeout_ms but is one too large for max_rows. No
  // other range check is made in this reader, so whoever runs the query must deal with a zero in
  // either.
  return read_into<Query>(body, kQuery, [](Query& out, std::size_t field, ValueRef v) -> Status {
    switch (static_cast<QueryField>(field)) {
      case QueryField::ConnectionRef: return assign_field(out.connection_ref, json::read_string(v));
      case QueryField::Sql: return assign_field(out.sql, json::read_string(v));
      // The nested enum goes through its own reader, and a failure there becomes the status of
      // this field.
      case QueryField::Mode: return assign_field(out.mode, deserialize_query_mode(v));
      case QueryField::MaxRows: return assign_field(out.max_rows, json::read_u32(v));
      case QueryField::TimeoutMs: return assign_field(out.timeout_ms, json::read_u64(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

Result<FsLs> deserialize_verb_fs_ls(const json::VariantBody& body) {
  return read_into<FsLs>(body, kFsLs, [](FsLs& out, std::size_t field, ValueRef v) -> Status {
    switch (static_cast<FsLsField>(field)) {
      case FsLsField::FilesystemRef: return assign_field(out.filesystem_ref, json::read_string(v));
      case FsLsField::Path: return assign_field(out.path, json::read_string(v));
      case FsLsField::All: return assign_field(out.all, json::read_bool(v));
      case FsLsField::Sort: return assign_field(out.sort, deserialize_fs_sort(v));
      case FsLsField::Glob: return assign_field(out.glob, read_optional_string(v));
      case FsLsField::Depth: return assign_field(out.depth, json::read_u32(v));
      case FsLsField::Limit: return assign_field(out.limit, json::read_u32(v));
      case FsLsField::TimeoutMs: return assign_field(out.timeout_ms, json::read_u64(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

Result<FsDu> deserialize_verb_fs_du(const json::VariantBody& body) {
  return read_into<FsDu>(body, kFsDu, [](FsDu& out, std::size_t field, ValueRef v) -> Status {
    switch (static_cast<FsDuField>(field)) {
      case FsDuField::FilesystemRef: return assign_field(out.filesystem_ref, json::read_string(v));
      case FsDuField::Path: return assign_field(out.path, json::read_string(v));
      case FsDuField::TimeoutMs: return assign_field(out.timeout_ms, json::read_u64(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

Result<FsGrep> deserialize_verb_fs_grep(const json::VariantBody& body) {
  // Unlike the other two filesystem verbs, this one has a second required member, pattern, besides
  // filesystem_ref.
  return read_into<FsGrep>(body, kFsGrep, [](FsGrep& out, std::size_t field, ValueRef v) -> Status {
    switch (static_cast<FsGrepField>(field)) {
      case FsGrepField::FilesystemRef: return assign_field(out.filesystem_ref, json::read_string(v));
      case FsGrepField::Path: return assign_field(out.path, json::read_string(v));
      case FsGrepField::Pattern: return assign_field(out.pattern, json::read_string(v));
      case FsGrepField::Glob: return assign_field(out.glob, read_optional_string(v));
      case FsGrepField::MaxMatches: return assign_field(out.max_matches, json::read_u32(v));
      case FsGrepField::TimeoutMs: return assign_field(out.timeout_ms, json::read_u64(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// Reads the tag first, since it decides which field table applies to the rest of the object. For
// example "fs_du" gives variant 7, VerbTag::FsDu, and the body then goes to
// deserialize_verb_fs_du.
Result<RequestVerb> deserialize_request_verb(ValueRef v) {
  auto tagged = json::read_tag(v, kVerbShape);
  if (!tagged) return json::fail(std::move(tagged.error()));
  // A reference into tagged, which must outlive each reader called below.
  const json::VariantBody& body = tagged->body;
  // Verbs without fields still run their body through read_record; returning the variant directly
  // would skip the check that rejects extra elements in the array form. The callback has nothing
  // to store, as the shape's field table is empty.
  auto unit = [&](auto variant) -> Result<RequestVerb> {
    auto st = json::read_record(body, kUnitVariant, [](std::size_t, ValueRef) -> Status { return {}; });
    if (!st) return json::fail(std::move(st.error()));
    return RequestVerb(variant);
  };
  // There is no default case on purpose of the check described at VerbTag: with one, the compiler
  // would stop naming a missing verb.
  switch (static_cast<VerbTag>(tagged->variant)) {
    case VerbTag::ListConnections: return unit(ListConnections{});
    case VerbTag::ListTables: return to_verb(deserialize_verb_list_tables(body));
    case VerbTag::ListColumns: return to_verb(deserialize_verb_list_columns(body));
    case VerbTag::DescribeTable: return to_verb(deserialize_verb_describe_table(body));
    case VerbTag::Query: return to_verb(deserialize_verb_query(body));
    case VerbTag::ListFilesystems: return unit(ListFilesystems{});
    case VerbTag::FsLs: return to_verb(deserialize_verb_fs_ls(body));
    case VerbTag::FsDu: return to_verb(deserialize_verb_fs_du(body));
    case VerbTag::FsGrep: return to_verb(deserialize_verb_fs_grep(body));
  }
  return json::fail(std::string("unknown variant"));  // not reached: read_tag gives only kVerbTags' indices
}

// As with ListTables, one field means the index can be ignored; the nested verb's error becomes
// the error of the request.
Result<NodeRequest> deserialize_node_request(const json::VariantBody& body) {
  return read_into<NodeRequest>(body, kNodeRequest, [](NodeRequest& out, std::size_t, ValueRef v) -> Status {
    return assign_field(out.verb, deserialize_request_verb(v));
  });
}

// ---------------------------------------------------------------------------------------------
// Diagnostic forms

namespace {

// Visitor with one overload per alternative of RequestVerb. It keeps a reference to the caller's
// string, so it should live no longer than the visit.
struct VerbForm {
  std::string& out;
  void operator()(const ListConnections&) const { out += "ListConnections"; }
  void operator()(const ListFilesystems&) const { out += "ListFilesystems"; }
  void operator()(const ListTables& v) const { RecordForm(out, "ListTables").field("connection_ref", v.connection_ref).done(); }
  void operator()(const ListColumns& v) const { table_ref("ListColumns", v); }
  void operator()(const DescribeTable& v) const { table_ref("DescribeTable", v); }
  // The names and members in these chains are written by hand and are not checked against the
  // field tables. A field added to a verb compiles without showing up here, so extend both.
  void operator()(const Query& v) const {
    RecordForm(out, "Query")
        .field("connection_ref", v.connection_ref)
        .field("sql", v.sql)
        .field("mode", v.mode)
        .field("max_rows", v.max_rows)
        .field("timeout_ms", v.timeout_ms)
        .done();
  }
  void operator()(const FsLs& v) const {
    RecordForm(out, "FsLs")
        .field("filesystem_ref", v.filesystem_ref)
        .field("path", v.path)
        .field("all", v.all)
        .field("sort", v.sort)
        .field("glob", v.glob)
        .field("depth", v.depth)
        .field("limit", v.limit)
        .field("timeout_ms", v.timeout_ms)
        .done();
  }
  void operator()(const FsDu& v) const {
    RecordForm(out, "FsDu")
        .field("filesystem_ref", v.filesystem_ref)
        .field("path", v.path)
        .field("timeout_ms", v.timeout_ms)
        .done();
  }
  void operator()(const FsGrep& v) const {
    RecordForm(out, "FsGrep")
        .field("filesystem_ref", v.filesystem_ref)
        .field("path", v.path)
        .field("pattern", v.pattern)
        .field("glob", v.glob)
        .field("max_matches", v.max_matches)
        .field("timeout_ms", v.timeout_ms)
        .done();
  }
  // A template because ListColumns and DescribeTable are separate types that merely have the same
  // member names; the printed name can't be had from T and is passed in.
  template <class T>
  void table_ref(std::string_view name, const T& v) const {
    RecordForm(out, name).field("connection_ref", v.connection_ref).field("schema", v.schema).field("table", v.table).done();
  }
};

}  // namespace

// Everything other than Read prints as "Write". A third mode would need a switch here, since the
// compiler can't point out the gap in a conditional.
void debug(std::string& out, QueryMode m) { out += m == QueryMode::Read ? "Read" : "Write"; }

// Prints the enumerator's name, "Mtime", not the "mtime" used in JSON. A value outside the three
// enumerators appends nothing.
void debug(std::string& out, FsSort s) {
  switch (s) {
    case FsSort::Name: out += "Name"; break;
    case FsSort::Size: out += "Size"; break;
    case FsSort::Mtime: out += "Mtime"; break;
  }
}

// Appends to out without clearing it, which lets a verb be printed in the middle of a larger form
// such as NodeRequest's.
void debug(std::string& out, const RequestVerb& v) { std::visit(VerbForm{out}, v); }

void debug(std::string& out, const NodeRequest& r) { RecordForm(out, "NodeRequest").field("verb", r.verb).done(); }

// The fmt_ functions return a new string, for callers that have no buffer to append to.
std::string fmt_node_request(const NodeRequest& r) { return debug_text(r); }
std::string fmt_request_verb(const RequestVerb& v) { return debug_text(v); }
std::string fmt_query_mode(QueryMode m) { return debug_text(m); }
std::string fmt_fs_sort(FsSort s) { return debug_text(s); }

}  // namespace pellox_channel::protocol
