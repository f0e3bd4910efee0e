/*
 * Turns the model's columns and values into the bytes TDS uses for column types and row values,
 * and converts text between UTF-8 and UTF-16LE. type_info() writes how a column is described and
 * value() writes one cell of it. Both branch on the column's type, nullability, length and scale,
 * so a client can read a cell only if the two are given the same Column. value() hands sql_variant
 * cells to variant_value(), which calls both again for the base type. cut_to_textsize() shortens
 * large values before they are encoded, and catalogue_of() gives the sizes a catalogue query
 * reports. Nothing is kept between calls: output is appended to the caller's Out.
 */
#include "tds/wire.hpp"

#include <cstring>

namespace pellox_testing::tds::wire {

namespace {

// SQL_Latin1_General_CP1_CI_AS
constexpr char kCollation[5] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};

// INTN, BITN, FLTN, MONEYN and DATETIMN each cover several widths and need a length byte to tell
// them apart; INT4, FLT8 and the like imply their width. A nullable int is therefore INTN with
// length 4, a not-nullable one plain INT4.
enum : uint8_t {
  INT1 = 0x30, BIT = 0x32, INT2 = 0x34, INT4 = 0x38, DATETIM4 = 0x3A, FLT4 = 0x3B, MONEY = 0x3C,
  DATETIME = 0x3D, FLT8 = 0x3E, MONEY4 = 0x7A, INT8 = 0x7F, GUID = 0x24, INTN = 0x26, BITN = 0x68,
  DECIMALN = 0x6A, NUMERICN = 0x6C, FLTN = 0x6D, MONEYN = 0x6E, DATETIMN = 0x6F, DATEN = 0x28,
  TIMEN = 0x29, DATETIME2N = 0x2A, DATETIMEOFFSETN = 0x2B, BIGVARBIN = 0xA5, BIGVARCHR = 0xA7,
  BIGBINARY = 0xAD, BIGCHAR = 0xAF, NVARCHAR = 0xE7, NCHAR = 0xEF, TEXT = 0x23, IMAGE = 0x22,
  NTEXT = 0x63, XML = 0xF1, VARIANT = 0x62, UDT = 0xF0,
};

bool is(const Column& c, std::string_view t) { return c.type == t; }

bool is_clr(const Column& c) { return is(c, "hierarchyid") || is(c, "geometry") || is(c, "geography"); }

// Bytes of the magnitude alone; the sign byte is added by the callers, which write this plus one.
// Precision 18 gives 8 here and 9 on the wire.
int decimal_bytes(int precision) {
  if (precision <= 9) return 4;
  if (precision <= 19) return 8;
  if (precision <= 28) return 12;
  return 16;
}

// Bytes needed for a day counted in units of 10^-scale seconds: scale 7 has up to 864,000,000,000
// units, which fit in 5 bytes.
int time_bytes(int scale) {
  if (scale <= 2) return 3;
  if (scale <= 4) return 4;
  return 5;
}

// A scale of 0 without a precision is the type's default, 7; a precision makes it an explicit 0.
int scale_of(const Column& c) { return c.scale == 0 && !c.precision ? 7 : c.scale; }

// Latin-1 bytes of a UTF-8 text (code points above 255 become '?').
std::string latin1(std::string_view utf8) {
  // Going through UTF-16 makes each unit one output byte, so a character beyond U+FFFF, being two
  // surrogates, comes out as two '?'.
  std::string u16 = to_utf16(utf8);
  std::string out;
  for (std::size_t i = 0; i + 1 < u16.size(); i += 2) {
    unsigned cp = static_cast<uint8_t>(u16[i]) | (static_cast<uint8_t>(u16[i + 1]) << 8);
    out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
  }
  return out;
}

// Types that are neither Unicode nor single-byte text, the binary ones, fall through and keep
// their bytes unchanged.
std::string char_bytes(const Column& c, const std::string& s) {
  if (is(c, "nvarchar") || is(c, "nchar") || is(c, "ntext") || is(c, "xml")) return to_utf16(s);
  if (is(c, "varchar") || is(c, "char") || is(c, "text")) return latin1(s);
  return s;
}

// Partially length-prefixed form for MAX, xml and CLR values: the total in 8 bytes, the chunks
// with a 4-byte length each, then a zero length as the end mark. Five bytes go out as chunks of 2
// and 3, one byte as a single chunk, and an empty value as the total and the end mark only, since
// a zero-length chunk would end the value early. The split ignores character borders: three UTF-16
// units (6 bytes) split 3 and 3, inside the second unit.
void plp(Out& o, std::string_view data) {
  o.u64(data.size());
  // Two chunks when there is enough, so that clients join chunks.
  std::size_t first = data.size() / 2;
  if (first) {
    o.u32(static_cast<uint32_t>(first));
    o.raw(data.substr(0, first));
  }
  if (data.size() - first) {
    o.u32(static_cast<uint32_t>(data.size() - first));
    o.raw(data.substr(first));
  }
  o.u32(0);
}

// Time of day as a little-endian count of 10^-scale seconds; finer digits are cut off, not
// rounded. At scale 7 the unit is 100 ns, so one second is 10,000,000, sent as 80 96 98 00 00.
void time_value(Out& o, int64_t ns, int scale) {
  int64_t unit = 1;
  for (int k = scale; k < 9; ++k) unit *= 10;
  uint64_t inc = static_cast<uint64_t>(ns / unit);
  for (int k = 0; k < time_bytes(scale); ++k) o.u8(static_cast<uint8_t>(inc >> (8 * k)));
}

// Three bytes, little-endian, counted from 0001-01-01. The older datetime types count from 1900
// and do not come through here.
void date_value(Out& o, int32_t days) {
  o.u8(days & 0xff);
  o.u8((days >> 8) & 0xff);
  o.u8((days >> 16) & 0xff);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Takes the 36-character text with its dashes. Text that is too short leaves the remaining bytes
// zero, and a character that is no hex digit counts as 0.
std::string guid_bytes(std::string_view text) {
  std::string hexs;
  for (char ch : text)
    if (ch != '-') hexs.push_back(ch);
  std::string b(16, '\0');
  for (int i = 0; i < 16 && 2 * i + 1 < static_cast<int>(hexs.size()); ++i)
    b[i] = static_cast<char>(hex(hexs[2 * i]) * 16 + hex(hexs[2 * i + 1]));
  // Data1, Data2, Data3 travel little-endian.
  std::swap(b[0], b[3]);
  // Together with the swap above this reverses the first four bytes; the next two pairs are
  // swapped and the last eight stay as written. "00112233-4455-6677-..." starts 33 22 11 00 55 44
  // 77 66.
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

// Sends the number as an integer scaled by the column's scale, after a length byte and a sign byte
// (1 for positive, 0 for negative). With scale 4, "-12.34" collects 1234 with two fraction digits,
// and the loop after the scan multiplies by 100 to get 123400. The 128-bit integer is needed for
// precisions up to 38.
void decimal_value(Out& o, const Column& c, const std::string& text) {
  bool neg = !text.empty() && text[0] == '-';
  __extension__ unsigned __int128 v = 0;
  int frac = -1;
  for (char ch : text) {
    if (ch == '.') {
      frac = 0;
      continue;
    }
    if (ch < '0' || ch > '9') continue;
    if (frac >= 0) {
      // Digits beyond the scale are dropped without rounding: "1.239" at scale 2 becomes 123.
      if (frac >= c.scale) continue;
      ++frac;
    }
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  for (int k = frac < 0 ? 0 : frac; k < c.scale; ++k) v *= 10;
  int n = decimal_bytes(c.precision ? c.precision : 18);
  o.u8(static_cast<uint8_t>(n + 1));
  o.u8(neg ? 0 : 1);
  for (int k = 0; k < n; ++k) o.u8(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

// SQL_VARIANT: its length, the base type's byte, its properties (precision and scale, a scale,
// a maximum length, a collation) and the base value without the length prefix it has elsewhere.
void variant_value(Out& o, const Value& v) {
  if (!v.base) throw std::runtime_error("test server: a sql_variant value needs its base type");
  Column base = *v.base;
  // A variant names its base by the plain fixed type and has no length byte inside. Clearing the
  // flag makes type_info() pick INT4 rather than INTN and makes value() leave the length out.
  base.nullable = false;
  Out info;
  type_info(info, base);
  Out props;
  // How many leading length bytes value() will write for this base type, to be stripped below. It
  // must follow value(): one byte for decimals, dates, times and uniqueidentifier, two for
  // character and binary types, none for fixed-size numbers.
  std::size_t prefix = 0;
  if (is(base, "decimal") || is(base, "numeric")) {
    props.u8(static_cast<uint8_t>(base.precision ? base.precision : 18));
    props.u8(static_cast<uint8_t>(base.scale));
    prefix = 1;
  } else if (is(base, "time") || is(base, "datetime2") || is(base, "datetimeoffset")) {
    props.u8(static_cast<uint8_t>(scale_of(base)));
    prefix = 1;
  } else if (is(base, "uniqueidentifier") || is(base, "date")) {
    prefix = 1;
  } else if (is(base, "binary") || is(base, "varbinary")) {
    props.u16(static_cast<uint16_t>(base.length));
    prefix = 2;
  } else if (is(base, "char") || is(base, "varchar") || is(base, "nchar") || is(base, "nvarchar")) {
    props.raw(std::string_view(kCollation, 5));
    props.u16(static_cast<uint16_t>(base.length));
    prefix = 2;
  }
  Value inner = v;
  inner.base.reset();
  Out data;
  value(data, base, inner);
  const std::string_view bytes = std::string_view(data.b).substr(prefix);
  // The length covers the type byte, the property count byte, the properties and the data. An int
  // gives 2 + 0 + 4 = 6; an nvarchar holding "ab" gives 2 + 7 + 4 = 13. Only the first byte of the
  // type description is used, because the properties replace the rest.
  o.u32(static_cast<uint32_t>(2 + props.b.size() + bytes.size()));
  o.u8(static_cast<uint8_t>(info.b[0]));
  o.u8(static_cast<uint8_t>(props.b.size()));
  o.raw(props.b);
  o.raw(bytes);
}

// Output is little-endian without a byte order mark. The input must be valid UTF-8, as lead and
// continuation bytes are not checked; a sequence cut off by the end of the text is only kept from
// reading past it.
std::string to_utf16(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    std::size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    auto put = [&](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xff));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// An odd last byte is ignored.
std::string from_utf16(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    uint32_t u = static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8);
    // A high surrogate takes the next unit as its low half, and the extra step over it keeps that
    // half from being decoded again. One with no unit after it is encoded by itself in the
    // three-byte branch.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      uint32_t lo = static_cast<uint8_t>(s[i + 2]) | (static_cast<uint8_t>(s[i + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// The prefix counts UTF-16 units, not bytes, and is a single byte, so the text must not exceed 255
// units.
void b_varchar(Out& o, std::string_view utf8) {
  std::string u = to_utf16(utf8);
  o.u8(static_cast<uint8_t>(u.size() / 2));
  o.raw(u);
}

// As b_varchar(), with a two-byte count and so up to 65,535 units.
void us_varchar(Out& o, std::string_view utf8) {
  std::string u = to_utf16(utf8);
  o.u16(static_cast<uint16_t>(u.size() / 2));
  o.raw(u);
}

bool is_long_type(const Column& c) { return is(c, "text") || is(c, "ntext") || is(c, "image"); }

void type_info(Out& o, const Column& c) {
  const bool n = c.nullable;
  // Must agree with value(), which writes a length byte before these types only when the column is
  // nullable. A nullable int is described as 26 04, a not-nullable one as 38.
  auto fixed_or_n = [&](uint8_t fixed, uint8_t ntype, uint8_t len) {
    if (n) {
      o.u8(ntype);
      o.u8(len);
    } else {
      o.u8(fixed);
    }
  };
  auto ushort_len = [&](uint8_t type, bool collation) {
    o.u8(type);
    // 0xFFFF marks a MAX column and tells the client to expect chunked values; value() tests the
    // same negative length to choose plp().
    o.u16(c.length < 0 ? 0xFFFF : static_cast<uint16_t>(c.length));
    if (collation) o.raw(std::string_view(kCollation, 5));
  };
  if (is(c, "tinyint")) fixed_or_n(INT1, INTN, 1);
  else if (is(c, "smallint")) fixed_or_n(INT2, INTN, 2);
  else if (is(c, "int")) fixed_or_n(INT4, INTN, 4);
  else if (is(c, "bigint")) fixed_or_n(INT8, INTN, 8);
  else if (is(c, "bit")) fixed_or_n(BIT, BITN, 1);
  else if (is(c, "real")) fixed_or_n(FLT4, FLTN, 4);
  else if (is(c, "float")) fixed_or_n(FLT8, FLTN, 8);
  else if (is(c, "money")) fixed_or_n(MONEY, MONEYN, 8);
  else if (is(c, "smallmoney")) fixed_or_n(MONEY4, MONEYN, 4);
  else if (is(c, "datetime")) fixed_or_n(DATETIME, DATETIMN, 8);
  else if (is(c, "smalldatetime")) fixed_or_n(DATETIM4, DATETIMN, 4);
  else if (is(c, "decimal") || is(c, "numeric")) {
    // Precision 0 means not given and stands for 18; decimal_value(), variant_value() and
    // catalogue_of() use the same default and must stay in step.
    int p = c.precision ? c.precision : 18;
    o.u8(is(c, "decimal") ? DECIMALN : NUMERICN);
    o.u8(static_cast<uint8_t>(decimal_bytes(p) + 1));
    o.u8(static_cast<uint8_t>(p));
    o.u8(static_cast<uint8_t>(c.scale));
  } else if (is(c, "uniqueidentifier")) {
    o.u8(GUID);
    o.u8(16);
  } else if (is(c, "date")) {
    o.u8(DATEN);
  } else if (is(c, "time") || is(c, "datetime2") || is(c, "datetimeoffset")) {
    o.u8(is(c, "time") ? TIMEN : is(c, "datetime2") ? DATETIME2N : DATETIMEOFFSETN);
    o.u8(static_cast<uint8_t>(scale_of(c)));
  } else if (is(c, "char")) ushort_len(BIGCHAR, true);
  else if (is(c, "varchar")) ushort_len(BIGVARCHR, true);
  else if (is(c, "nchar")) ushort_len(NCHAR, true);
  else if (is(c, "nvarchar")) ushort_len(NVARCHAR, true);
  else if (is(c, "binary")) ushort_len(BIGBINARY, false);
  else if (is(c, "varbinary")) ushort_len(BIGVARBIN, false);
  else if (is(c, "rowversion") || is(c, "timestamp")) {
    // A row version travels as binary(8), so value() gives it the two-byte length of the binary
    // types.
    o.u8(BIGBINARY);
    o.u16(8);
  } else if (is_long_type(c)) {
    o.u8(is(c, "text") ? TEXT : is(c, "ntext") ? NTEXT : IMAGE);
    o.u32(0x7FFFFFFF);
    if (!is(c, "image")) o.raw(std::string_view(kCollation, 5));
  } else if (is(c, "xml")) {
    o.u8(XML);
    // Zero says that no schema collection follows.
    o.u8(0);
  } else if (is(c, "sql_variant")) {
    o.u8(VARIANT);
    o.u32(8016);
  } else if (is_clr(c)) {
    o.u8(UDT);
    // Maximum size, then database, schema and type name, then the assembly-qualified class name,
    // which is long enough to need the two-byte count.
    o.u16(is(c, "hierarchyid") ? 892 : 0xFFFF);
    b_varchar(o, "master");
    b_varchar(o, "sys");
    b_varchar(o, c.type);
    us_varchar(o, "Microsoft.SqlServer.Types.Sql" + c.type + ", Microsoft.SqlServer.Types, Version=11.0.0.0, "
                  "Culture=neutral, PublicKeyToken=89845dcd8080cc91");
  } else {
    throw std::runtime_error("test server: no wire form for type " + c.type);
  }
}

void value(Out& o, const Column& c, const Value& v) {
  const bool n = c.nullable;
  auto int_bytes = [&](int len, uint64_t x) {
    if (n) o.u8(static_cast<uint8_t>(len));
    for (int k = 0; k < len; ++k) o.u8(static_cast<uint8_t>(x >> (8 * k)));
  };
  // The null mark depends on how the type states its length: a zero text pointer length, a zero
  // total for sql_variant, all ones in 8 bytes for chunked types, 0xFFFF for short character and
  // binary types, and a zero length byte for the others. The negative length is tested before the
  // character types, as a MAX column needs the 8-byte mark. The last form relies on a length byte,
  // which a not-nullable int lacks, so such columns must not hold nulls.
  if (v.null) {
    if (is_long_type(c)) o.u8(0);
    else if (is(c, "sql_variant")) o.u32(0);
    else if (c.length < 0 || is(c, "xml") || is_clr(c)) o.u64(~0ull);
    else if (is(c, "char") || is(c, "varchar") || is(c, "nchar") || is(c, "nvarchar") || is(c, "binary") ||
             is(c, "varbinary") || is(c, "rowversion") || is(c, "timestamp"))
      o.u16(0xFFFF);
    else o.u8(0);
    return;
  }
  if (is(c, "tinyint")) int_bytes(1, static_cast<uint64_t>(v.i));
  else if (is(c, "smallint")) int_bytes(2, static_cast<uint64_t>(v.i));
  else if (is(c, "int")) int_bytes(4, static_cast<uint64_t>(v.i));
  else if (is(c, "bigint")) int_bytes(8, static_cast<uint64_t>(v.i));
  else if (is(c, "bit")) int_bytes(1, v.i ? 1 : 0);
  else if (is(c, "real")) {
    float f = static_cast<float>(v.f);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    int_bytes(4, bits);
  } else if (is(c, "float")) {
    uint64_t bits;
    std::memcpy(&bits, &v.f, 8);
    int_bytes(8, bits);
  } else if (is(c, "money")) {
    // Money sends its high half first, each half little-endian: 1.0000, held as 10000, is 00 00 00
    // 00 10 27 00 00.
    if (n) o.u8(8);
    o.u32(static_cast<uint32_t>(static_cast<uint64_t>(v.i) >> 32));
    o.u32(static_cast<uint32_t>(v.i));
  } else if (is(c, "smallmoney")) int_bytes(4, static_cast<uint64_t>(v.i));
  else if (is(c, "datetime")) {
    if (n) o.u8(8);
    o.u32(static_cast<uint32_t>(v.days));
    o.u32(static_cast<uint32_t>(v.i));
  } else if (is(c, "smalldatetime")) {
    if (n) o.u8(4);
    o.u16(static_cast<uint16_t>(v.days));
    o.u16(static_cast<uint16_t>(v.i));
  } else if (is(c, "decimal") || is(c, "numeric")) decimal_value(o, c, v.s);
  else if (is(c, "uniqueidentifier")) {
    o.u8(16);
    o.raw(guid_bytes(v.s));
  } else if (is(c, "date")) {
    o.u8(3);
    date_value(o, v.days);
  } else if (is(c, "time")) {
    o.u8(static_cast<uint8_t>(time_bytes(scale_of(c))));
    time_value(o, v.ns, scale_of(c));
  } else if (is(c, "datetime2")) {
    o.u8(static_cast<uint8_t>(time_bytes(scale_of(c)) + 3));
    time_value(o, v.ns, scale_of(c));
    date_value(o, v.days);
  } else if (is(c, "datetimeoffset")) {
    // Up to 5 bytes of time, 3 of date and 2 of offset, 10 at scale 7. Time and date are in UTC;
    // the offset in minutes is only carried along.
    o.u8(static_cast<uint8_t>(time_bytes(scale_of(c)) + 5));
    time_value(o, v.ns, scale_of(c));
    date_value(o, v.days);
    o.u16(static_cast<uint16_t>(v.offset));
  } else if (is(c, "xml")) {
    plp(o, to_utf16(v.s));
  } else if (is_clr(c)) {
    plp(o, v.s);
  } else if (is(c, "sql_variant")) {
    variant_value(o, v);
  } else if (is_long_type(c)) {
    // The length of the text pointer. Clients skip the pointer and timestamp contents, but a
    // non-zero length here is what tells a value from a null.
    o.u8(16);
    o.raw(std::string(16, '\x01'));  // text pointer
    o.raw(std::string(8, '\x02'));   // timestamp
    std::string data = char_bytes(c, v.s);
    o.u32(static_cast<uint32_t>(data.size()));
    o.raw(data);
  } else {
    std::string data = char_bytes(c, v.s);
    if (is(c, "char") || is(c, "nchar") || is(c, "binary")) {
      // Fixed-length types arrive padded to their length.
      std::size_t want = static_cast<std::size_t>(c.length);
      char pad = is(c, "binary") ? '\0' : ' ';
      while (data.size() < want) {
        data.push_back(pad);
        if (is(c, "nchar")) data.push_back('\0');
      }
    }
    if (c.length < 0) {
      plp(o, data);
    } else {
      o.u16(static_cast<uint16_t>(data.size()));
      o.raw(data);
    }
  }
}

// Applies the session's TEXTSIZE, a limit in wire bytes, to MAX and text, ntext and image columns.
// Other columns, xml, CLR types, nulls and a negative limit return the value unchanged.
Value cut_to_textsize(const Column& c, const Value& v, int64_t textsize) {
  const bool large = c.length < 0 || is_long_type(c);
  if (v.null || !large || is(c, "xml") || is_clr(c) || textsize < 0) return v;
  const auto limit = static_cast<std::size_t>(textsize);
  Value out = v;
  if (is(c, "nvarchar") || is(c, "ntext")) {
    std::string u16 = to_utf16(v.s);
    // Clearing the lowest bit keeps whole UTF-16 units: a limit of 5 leaves 4 bytes, two
    // characters.
    if (u16.size() > limit) out.s = from_utf16(std::string_view(u16).substr(0, limit & ~std::size_t{1}));
  } else if (is(c, "varchar") || is(c, "text")) {
    // One byte a character on the wire.
    std::size_t chars = 0, i = 0;
    // The model holds UTF-8, so the loop steps over whole characters and counts each as one: with
    // a limit of 2, "éab" keeps "éa", three bytes of UTF-8.
    while (i < v.s.size() && chars < limit) {
      auto b = static_cast<unsigned char>(v.s[i]);
      i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      ++chars;
    }
    out.s = v.s.substr(0, i);
  } else if (v.s.size() > limit) {
    out.s = v.s.substr(0, limit);
  }
  return out;
}

// Types in the table ignore the column's own length, precision and scale. Decimals and the scaled
// time types work theirs out below.
Catalogue catalogue_of(const Column& c) {
  struct Fixed {
    std::string_view type;
    int16_t len;
    uint8_t precision;
    uint8_t scale;
  };
  static constexpr Fixed kFixed[] = {
      {"tinyint", 1, 3, 0},        {"smallint", 2, 5, 0},       {"int", 4, 10, 0},
      {"bigint", 8, 19, 0},        {"bit", 1, 1, 0},            {"real", 4, 24, 0},
      {"float", 8, 53, 0},         {"money", 8, 19, 4},         {"smallmoney", 4, 10, 4},
      {"datetime", 8, 23, 3},      {"smalldatetime", 4, 16, 0}, {"date", 3, 10, 0},
      {"uniqueidentifier", 16, 0, 0}, {"rowversion", 8, 0, 0},  {"timestamp", 8, 0, 0},
      {"text", 16, 0, 0},          {"ntext", 16, 0, 0},         {"image", 16, 0, 0},
      {"xml", -1, 0, 0},           {"sql_variant", 8016, 0, 0}, {"hierarchyid", 892, 0, 0},
      {"geometry", -1, 0, 0},      {"geography", -1, 0, 0},
  };
  for (const auto& f : kFixed) {
    if (c.type == f.type) return Catalogue{f.len, f.precision, f.scale};
  }
  if (is(c, "decimal") || is(c, "numeric")) {
    int p = c.precision ? c.precision : 18;
    return Catalogue{static_cast<int16_t>(decimal_bytes(p) + 1), static_cast<uint8_t>(p), static_cast<uint8_t>(c.scale)};
  }
  if (is(c, "time")) return Catalogue{5, 16, static_cast<uint8_t>(scale_of(c))};
  if (is(c, "datetime2")) return Catalogue{8, 27, static_cast<uint8_t>(scale_of(c))};
  if (is(c, "datetimeoffset")) return Catalogue{10, 34, static_cast<uint8_t>(scale_of(c))};
  // Left are the character and binary types, whose length is the column's own, with -1 for MAX
  // passed on as it is.
  return Catalogue{static_cast<int16_t>(c.length), 0, 0};
}

}  // namespace pellox_testing::tds::wire
