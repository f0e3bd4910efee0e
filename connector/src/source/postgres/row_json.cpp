/*
 * Scans JSON text once from front to back and hands out views rather than copies. RowJson::parse
 * walks the outermost object itself and parse_value takes a single value; both drive a Reader,
 * which checks the syntax and advances one shared position. A string without escapes stays a view
 * into the input, and one with escapes is built in a side buffer that the caller sizes beforehand.
 * Results therefore live only as long as the input and that buffer stay unchanged.
 * RawValue::compact and raw_i64 work later on the text so kept.
 */
#include "source/postgres/row_json.hpp"

#include <charconv>

#include <fmt/core.h>

#include "protocol/json/writer.hpp"

namespace pellox_connect::source::postgres {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures before it
// calls. For example 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A reader over one text. Strings with escapes are unescaped into `out`, which has room for the
// whole text, so views into it stay valid.
class Reader {
 public:
  Reader(std::string_view text, std::string& out) : s_(text), out_(out) {}

  std::size_t pos() const { return i_; }
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  bool take(char c) {
    // peek() gives '\0' at the end of the text as well as for a real zero byte, so done() is what
    // tells the two apart.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }

  // The position is recomputed from the start of the text, so only failures pay for it. Columns
  // count bytes from 1: for "[1 2]" the reader stops on the 2 with three bytes before it and
  // reports column 4. At the end of the text the column is that of the last byte.
  std::unexpected<std::string> error(std::string_view what) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", what, line, column + (done() ? 0 : 1)));
  }

  // At a quote: the unescaped content.
  Result<std::string_view> string() {
    ++i_;
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') {
      if (static_cast<unsigned char>(s_[i_]) < 0x20) return error("control character while parsing a string");
      ++i_;
    }
    if (done()) return error("EOF while parsing a string");
    // The common case copies nothing. The length leaves out the closing quote, while the increment
    // steps past it.
    if (s_[i_] == '"') return s_.substr(start, i_++ - start);
    // The buffer may already hold earlier strings of the same text, so this one starts at its
    // current end. An escape never grows when decoded (two bytes give one, six give at most three,
    // a surrogate pair's twelve give four), which is why room for the whole text is enough.
    const std::size_t from = out_.size();
    out_.append(s_.substr(start, i_ - start));
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return std::string_view(out_).substr(from);
      if (static_cast<unsigned char>(c) < 0x20) return error("control character while parsing a string");
      if (c != '\\') {
        out_.push_back(c);
        continue;
      }
      if (done()) break;
      switch (char e = s_[i_++]) {
        case '"': case '\\': case '/': out_.push_back(e); break;
        case 'b': out_.push_back('\b'); break;
        case 'f': out_.push_back('\f'); break;
        case 'n': out_.push_back('\n'); break;
        case 'r': out_.push_back('\r'); break;
        case 't': out_.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(std::move(cp.error()));
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low >= 0xDC00 && *low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            else code = 0xFFFD;
          } else if (code >= 0xD800 && code < 0xE000) {
            // A surrogate without a partner has no UTF-8 form, so the replacement character stands
            // in for it.
            code = 0xFFFD;
          }
          append_utf8(out_, code);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
    return error("EOF while parsing a string");
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  Status number() {
    take('-');
    // Nothing may follow a leading zero but a fraction or exponent. "01" ends here after the 0,
    // and the caller then rejects the 1 as a stray character.
    if (take('0')) {
    } else if (digit(peek())) {
      while (digit(peek())) ++i_;
    } else {
      return error("invalid number");
    }
    if (take('.')) {
      if (!digit(peek())) return error("invalid number");
      while (digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit(peek())) return error("invalid number");
      while (digit(peek())) ++i_;
    }
    return {};
  }

  Status literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return error("expected value");
    i_ += word.size();
    return {};
  }

  // One scalar at the reader's position (after blanks); its text is s_[start, pos()).
  Result<RawValue> scalar() {
    const std::size_t start = i_;
    RawValue v;
    Status st;
    switch (peek()) {
      case 'n': v.kind = RawValue::Kind::Null; st = literal("null"); break;
      case 't': v.kind = RawValue::Kind::Bool; st = literal("true"); break;
      case 'f': v.kind = RawValue::Kind::Bool; st = literal("false"); break;
      case '"': {
        v.kind = RawValue::Kind::String;
        auto s = string();
        if (!s) return std::unexpected(std::move(s.error()));
        v.string = *s;
        break;
      }
      default:
        if (peek() != '-' && !digit(peek())) return error(done() ? "EOF while parsing a value" : "expected value");
        v.kind = RawValue::Kind::Number;
        st = number();
        break;
    }
    if (!st) return std::unexpected(std::move(st.error()));
    v.text = s_.substr(start, i_ - start);
    return v;
  }

  // Any value; arrays and objects are checked and skipped without recursion.
  Result<RawValue> value() {
    // Open brackets are kept as a stack of expected closers on the heap, so deep nesting costs one
    // byte a level and cannot exhaust the call stack.
    if (peek() != '[' && peek() != '{') return scalar();
    const std::size_t start = i_;
    std::vector<char> closers;
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose } want;
    auto open = [&](char c) {
      closers.push_back(c == '[' ? ']' : '}');
      want = c == '[' ? Want::ValueOrClose : Want::KeyOrClose;
      ++i_;
    };
    open(peek());
    while (!closers.empty()) {
      skip_blanks();
      if (done()) return error("EOF while parsing a value");
      const char c = peek();
      // A closer is accepted only right after an opener or a complete value. After a comma the
      // state is Value or Key, so "[1,]" and "{"a":1,}" fail.
      if ((want == Want::ValueOrClose || want == Want::KeyOrClose || want == Want::CommaOrClose) &&
          c == closers.back()) {
        ++i_;
        closers.pop_back();
        want = Want::CommaOrClose;
        continue;
      }
      switch (want) {
        case Want::Value:
        case Want::ValueOrClose:
          if (c == '[' || c == '{') {
            open(c);
          } else {
            // Inner values are read only to check them and move past them. Their escaped strings
            // still use up space in the buffer, which its size allows for.
            auto v = scalar();
            if (!v) return std::unexpected(std::move(v.error()));
            want = Want::CommaOrClose;
          }
          break;
        case Want::Key:
        case Want::KeyOrClose: {
          if (c != '"') return error("key must be a string");
          auto k = string();
          if (!k) return std::unexpected(std::move(k.error()));
          want = Want::Colon;
          break;
        }
        case Want::Colon:
          if (!take(':')) return error("expected `:`");
          want = Want::Value;
          break;
        case Want::CommaOrClose:
          if (!take(',')) return error(closers.back() == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
          want = closers.back() == ']' ? Want::Value : Want::Key;
          break;
      }
    }
    RawValue v;
    v.kind = RawValue::Kind::Nested;
    v.text = s_.substr(start, i_ - start);
    return v;
  }

 private:
  Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return error("EOF while parsing a string");
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    if (ec != std::errc() || p != s_.data() + i_ + 4) return error("invalid escape");
    i_ += 4;
    return v;
  }

  std::string_view s_;
  std::string& out_;
  std::size_t i_ = 0;
};

}  // namespace

std::string RawValue::compact() const {
  // A string that came as plain text has no JSON form yet, so it is quoted and escaped here.
  if (kind == Kind::String && text.empty()) {
    std::string out;
    pellox_channel::protocol::json::append_escaped(out, string);
    return out;
  }
  if (kind != Kind::Nested) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and expose its blanks to removal.
      if (c == '\\' && k + 1 < text.size()) out.push_back(text[++k]);
      else if (c == '"') in_string = false;
    } else if (!blank(c)) {
      out.push_back(c);
      in_string = c == '"';
    }
  }
  return out;
}

std::optional<int64_t> raw_i64(const RawValue& v) {
  // "-0" is refused because an integer would lose its sign. "1.0" and "1e3" fail below, where the
  // parse stops before the end of the text, and 9223372036854775808 fails as out of range.
  if (v.kind != RawValue::Kind::Number || v.text == "-0") return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

// Appends to `out` without clearing it, so several values can share one buffer.
Result<RawValue> parse_value(std::string_view text, std::string& out) {
  Reader r(text, out);
  r.skip_blanks();
  auto v = r.value();
  if (!v) return v;
  r.skip_blanks();
  if (!r.done()) return r.error("trailing characters");
  return v;
}

Status RowJson::parse(std::string_view text) {
  members_.clear();
  unescaped_.clear();
  // Must come before any string is read: growth during the parse would move the buffer and leave
  // the keys and values already stored pointing at freed memory.
  unescaped_.reserve(text.size());
  Reader r(text, unescaped_);
  r.skip_blanks();
  if (r.peek() != '{' || r.done()) {
    // Text that is not an object is still read to its end, so malformed JSON gets its syntax error
    // and only a well-formed value gets the message below.
    auto v = r.value();
    if (!v) return std::unexpected(std::move(v.error()));
    r.skip_blanks();
    if (!r.done()) return r.error("trailing characters");
    return std::unexpected(std::string("row json was not an object"));
  }
  r.take('{');
  r.skip_blanks();
  if (!r.take('}')) {
    for (;;) {
      r.skip_blanks();
      if (r.peek() != '"' || r.done()) return r.error(r.done() ? "EOF while parsing an object" : "key must be a string");
      auto key = r.string();
      if (!key) return std::unexpected(std::move(key.error()));
      r.skip_blanks();
      if (!r.take(':')) return r.error("expected `:`");
      r.skip_blanks();
      auto v = r.value();
      if (!v) return std::unexpected(std::move(v.error()));
      // Duplicate names are all kept, in order. If a later member fails, those read before it
      // remain, so the members count only after a successful return.
      members_.push_back(Member{*key, *v});
      r.skip_blanks();
      if (r.take(',')) continue;
      if (r.take('}')) break;
      return r.error(r.done() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }
  r.skip_blanks();
  if (!r.done()) return r.error("trailing characters");
  return {};
}

// A linear search. An absent name gives nothing, whereas a member holding JSON null gives a value
// of kind Null.
std::optional<RawValue> RowJson::find(std::string_view name) const {
  for (const auto& m : members_) {
    if (m.key == name) return m.value;
  }
  return std::nullopt;
}

}  // namespace pellox_connect::source::postgres
