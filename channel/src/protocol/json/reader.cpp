// The reader: one pass over the text into the flat tree, with serde_json's error texts and
// positions.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "protocol/json/decode.hpp"
#include "protocol/json/internal.hpp"

namespace pellox_channel::protocol::json {

using detail::kTrailingCharacters;
using detail::plain_run;
using detail::position_of_index;

namespace {

// Bare messages: with_position adds the line and column when one is raised. kEofValue also serves
// for a literal or number cut short and for text that ends after a comma, not just for a missing
// value.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Appends cp as one to four bytes, six payload bits per continuation byte: 0x20AC becomes E2 82
// AC. Surrogates are not checked for here; unicode_escape refuses or combines them first, and the
// largest pair it can combine gives 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at p (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as malformed instead of reading past it.
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  // 0x80 to 0xBF are stray continuation bytes, and 0xC0 and 0xC1 could only start an overlong form
  // of ASCII; all of them fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 0x90 the sequence would be an overlong form of something under U+10000; on the next
    // line, above 0x8F it would lie past U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a JSON float exactly as written (correct rounding); beyond the double range it is an
// infinity of its sign, still a floating-point number.
double parse_double(std::string_view t) {
  // from_chars ignores the locale. When the value is out of range it leaves the output untouched,
  // so the 0 here cannot stand for the answer and the slower path below decides. The grammar was
  // already checked by number().
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc()) return out;
  // Out of range either way: the C library tells overflow (HUGE_VAL) from underflow (0 or a
  // subnormal), in the C locale whatever the process's locale is.
  std::string copy(t);
#ifdef _WIN32
  static _locale_t c_locale = _create_locale(LC_ALL, "C");
  return _strtod_l(copy.c_str(), nullptr, c_locale);
#else
  // Created on the first call that needs it and reused by later ones. The string copy above is
  // needed because strtod_l reads up to a terminating NUL, which a view into the middle of the
  // text does not have.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(copy.c_str(), nullptr, c_locale);
#endif
}

// Recursive descent with one cursor, i_. A reading method returns false with error_ set, or true
// with i_ just past what it read. A node is pushed before its contents are read, which gives the
// pre-order layout, and its end and next are filled in once the value is complete. An object
// serves for one run over empty node and arena buffers, since the root has to land at index 0.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes, std::string& arena, const ParseOptions& opts)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), text_(text),
        nodes_(nodes), arena_(arena), opts_(opts) {}

  // Returns false with error_ set; a deferred tag error goes to tag_error.
  bool run(std::string& trailing, std::string& tag_error) {
    // Nodes store offsets as 32-bit numbers, so the length is checked before anything is pushed.
    // This error carries no position.
    if (n_ > std::numeric_limits<uint32_t>::max() - 1) {
      error_ = "document too large";
      return false;
    }
    // The root is at depth 0 and is the sole value read with the tag flag on; children are read
    // with it off. A scalar root ignores the flag.
    const bool read = value(0, opts_.root_tag != nullptr);
    if (!tag_error_.empty()) {
      // Met first in the text, it wins over what followed.
      if (!read) {
        error_ = std::move(tag_error_);
        return false;
      }
      tag_error = std::move(tag_error_);
    }
    if (!read) return false;
    skip_ws();
    if (i_ < n_) {
      // The index counts the offending character too: in "{} x" the reader stops at offset 3, so
      // index 4 gives column 4.
      std::string e = with_position(std::string(kTrailingCharacters), position_of_index(text_, i_ + 1));
      if (opts_.defer_trailing) {
        trailing = std::move(e);
        return true;
      }
      error_ = std::move(e);
      return false;
    }
    return true;
  }

  std::string error_;

 private:
  // error(): the reader stands after the character it consumed.
  bool fail_consumed(std::string_view code) { return fail_index(code, i_); }
  // peek_error(): the reader stands on the character it peeked.
  bool fail_peek(std::string_view code) { return fail_index(code, std::min(i_ + 1, n_)); }
  // The index is the count of bytes taken as read, so the reported column is that of the last one
  // counted. The result is false in each case, which lets callers return the call directly.
  bool fail_index(std::string_view code, std::size_t index) {
    error_ = with_position(std::string(code), position_of_index(text_, index));
    return false;
  }
  bool fail_text(std::string text, std::size_t index) {
    error_ = with_position(std::move(text), position_of_index(text_, index));
    return false;
  }

  void skip_ws() {
    while (i_ < n_ && is_ws(p_[i_])) ++i_;
  }

  // Whether the tree may take one more node; fails the parse past the bound.
  bool room() {
    // Asked before each push, so the bound is never exceeded. Keys have nodes of their own:
    // {"a":1} takes three, and passes with max_values 3 but not with 2.
    if (opts_.max_values == 0 || nodes_.size() < opts_.max_values) return true;
    return fail_text(fmt_too_many(opts_.max_values), std::min(i_ + 1, n_));
  }

  static std::string fmt_too_many(uint32_t n) {
    std::string t = "more than ";
    t += std::to_string(n);
    t += " values in one document";
    return t;
  }

  // A tag error: raised at once, or kept for after the text when deferred (the first one wins).
  bool tag_fail(std::string text, std::size_t index) {
    // A true result means "carry on", not "no error": with deferral the caller goes on reading the
    // value as an ordinary one. The position is worked out now, while the index is at hand.
    if (!opts_.defer_tag_error) return fail_text(std::move(text), index);
    if (tag_error_.empty()) tag_error_ = with_position(std::move(text), position_of_index(text_, index));
    return true;
  }

  // Call it while i_ is on the value's first character, since that becomes begin. It returns an
  // index and not a reference because a later push may reallocate nodes_ and leave a reference
  // dangling.
  uint32_t push(Kind k) {
    uint32_t idx = static_cast<uint32_t>(nodes_.size());
    Node& nd = nodes_.emplace_back();
    nd.kind = k;
    nd.begin = static_cast<uint32_t>(i_);
    return idx;
  }

  // The first character after whitespace picks the reader. End of text is reported before the node
  // bound, and the bound is checked before the reader pushes its node. depth matters to containers
  // alone.
  bool value(uint32_t depth, bool root_tagged) {
    skip_ws();
    if (i_ >= n_) return fail_peek(kEofValue);
    if (!room()) return false;
    switch (p_[i_]) {
      case 'n': return literal("null", Kind::Null, 0);
      case 't': return literal("true", Kind::Bool, 1);
      case 'f': return literal("false", Kind::Bool, 0);
      case '"': return string_value();
      case '[': return array(depth, root_tagged);
      case '{': return object(depth, root_tagged);
      case '-':
        return number();
      default:
        if (is_digit(p_[i_])) return number();
        return fail_peek(kExpectedValue);
    }
  }

  bool literal(std::string_view word, Kind k, uint8_t flag) {
    // value() has already matched the first letter, so the comparison starts at the second. "tru"
    // gives the end-of-text error, while "trux" gives "expected ident" at column 4. What follows
    // the word is left to the caller: "nullx" ends up as trailing characters.
    uint32_t idx = push(k);
    ++i_;
    for (std::size_t j = 1; j < word.size(); ++j) {
      if (i_ >= n_) return fail_consumed(kEofValue);
      unsigned char c = p_[i_++];
      if (c != static_cast<unsigned char>(word[j])) return fail_consumed(kExpectedIdent);
    }
    Node& nd = nodes_[idx];
    nd.flag = flag;
    nd.end = static_cast<uint32_t>(i_ - 1);
    nd.next = idx + 1;
    return true;
  }

  // Checks the JSON grammar and sums the integer digits in the same pass. The sum is kept only for
  // integers that fit; anything else is converted again from its text.
  bool number() {
    uint32_t idx = push(Kind::Number);
    std::size_t start = i_;
    bool negative = false;
    if (p_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) return fail_consumed(kEofValue);
    unsigned char c = p_[i_++];
    uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
      // A leading zero must stand alone: "01" fails at column 2, on the digit after it.
      if (i_ < n_ && is_digit(p_[i_])) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = c - '0';
      while (i_ < n_ && is_digit(p_[i_])) {
        uint64_t d = p_[i_] - '0';
        if (!is_float) {
          // Tests sig * 10 + d for overflow without computing it. For 18446744073709551615 the
          // last step compares 1844674407370955161 with (max - 5) / 10, which is equal, so it
          // fits; a final 6 lowers the limit by one and the number turns into a float. The
          // remaining digits are then still consumed but no longer summed.
          if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) {
            is_float = true;
          } else {
            sig = sig * 10 + d;
          }
        }
        ++i_;
      }
    } else {
      return fail_consumed(kInvalidNumber);
    }
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      std::size_t digits = 0;
      while (i_ < n_ && is_digit(p_[i_])) {
        ++i_;
        ++digits;
      }
      // At least one digit must follow the point: "1." is an end-of-text error, "1.x" an invalid
      // number.
      if (digits == 0) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_consumed(kEofValue);
      unsigned char e = p_[i_++];
      if (!is_digit(e)) return fail_consumed(kInvalidNumber);
      // However long the exponent, the C library reads it (to an infinity, or to zero).
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    Node& nd = nodes_[idx];
    nd.end = static_cast<uint32_t>(i_ - 1);
    nd.next = idx + 1;
    if (!is_float) {
      if (!negative) {
        nd.ncls = NumberClass::PosInt;
        set_number_bits(nd, sig);
        return true;
      }
      // The magnitude may reach 2^63, so -9223372036854775808 is still an integer. Zero is
      // excluded so that "-0" keeps its sign as a double.
      if (sig != 0 && sig <= uint64_t{1} << 63) {
        nd.ncls = NumberClass::NegInt;
        // Unsigned subtraction yields the two's complement bits: 5 becomes 0xFFFFFFFFFFFFFFFB,
        // which reads as -5 in an int64_t. Negating a signed value would overflow for the smallest
        // one.
        set_number_bits(nd, static_cast<uint64_t>(0) - sig);
        return true;
      }
      // "-0" and negatives below i64 min read as floating point, as serde_json does.
    }
    double d = parse_double(text_.substr(start, i_ - start));
    nd.ncls = NumberClass::Float;
    uint64_t bits;
    // The double is stored by its bit pattern, split over the node's a and b in the same way as
    // the integers; ncls tells which reading applies.
    std::memcpy(&bits, &d, sizeof bits);
    set_number_bits(nodes_[idx], bits);
    return true;
  }

  bool string_value() {
    uint32_t idx = push(Kind::String);
    ++i_;
    return string_body(idx);
  }

  // i_ stands after the opening quote.
  bool string_body(uint32_t idx) {
    // Start of the run not yet copied to the arena. It moves past each escape, so plain stretches
    // are appended in one piece.
    std::size_t start = i_;
    std::size_t arena_start = 0;
    bool escaped = false;
    // Kept until the closing quote, so a control character, a bad escape or the end of the text
    // later in the same string is reported in preference to the bad encoding.
    bool bad_utf8 = false;
    for (;;) {
      // plain_run stops at the start of the eight-byte block that holds a hit, or when fewer than
      // eight bytes are left. The loop below walks on to the exact byte.
      i_ += plain_run(p_ + i_, n_ - i_, true);
      while (i_ < n_) {
        unsigned char c = p_[i_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= n_) return fail_index(kEofString, n_);
      unsigned char c = p_[i_];
      if (c == '"') break;
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(p_ + i_, n_ - i_);
        if (len == 0) {
          bad_utf8 = true;
          // Steps over just the one bad byte, so a quote or backslash right after it is still
          // seen.
          len = 1;
        }
        i_ += len;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return fail_consumed(kControlChar);
      }
      // backslash
      if (!escaped) {
        // Only a string with an escape is copied to the arena; one without stays a slice of the
        // text. The arena start is kept as an offset because the arena may move as it grows.
        escaped = true;
        arena_start = arena_.size();
      }
      arena_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      ++i_;
      if (i_ >= n_) return fail_index(kEofString, n_);
      unsigned char e = p_[i_++];
      switch (e) {
        case '"': arena_ += '"'; break;
        case '\\': arena_ += '\\'; break;
        case '/': arena_ += '/'; break;
        case 'b': arena_ += '\b'; break;
        case 'f': arena_ += '\f'; break;
        case 'n': arena_ += '\n'; break;
        case 'r': arena_ += '\r'; break;
        case 't': arena_ += '\t'; break;
        case 'u':
          if (!unicode_escape()) return false;
          break;
        default:
          return fail_consumed(kInvalidEscape);
      }
      start = i_;
    }
    // i_ on the closing quote
    if (bad_utf8) return fail_index(kInvalidCodePoint, i_ + 1);
    Node& nd = nodes_[idx];
    if (escaped) {
      // Adds what followed the last escape. For "a\nb" written with an escape, the arena receives
      // a, a newline and b, and the length is 3.
      arena_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      nd.in_arena = 1;
      nd.b = static_cast<uint32_t>(arena_start);
      nd.a = static_cast<uint32_t>(arena_.size() - arena_start);
    } else {
      nd.b = static_cast<uint32_t>(start);
      nd.a = static_cast<uint32_t>(i_ - start);
    }
    // begin is on the opening quote and end on the closing one, while a and b describe the
    // contents alone. i_ then moves past the quote.
    nd.end = static_cast<uint32_t>(i_);
    nd.next = idx + 1;
    ++i_;
    return true;
  }

  bool hex4(uint32_t& out) {
    // With fewer than four bytes left the error is the end of the text, even if one of those bytes
    // is no hex digit.
    if (i_ + 4 > n_) return fail_index(kEofString, n_);
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_val(p_[i_++]);
      if (h < 0) return fail_consumed(kInvalidEscape);
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    out = v;
    return true;
  }

  // After "\u".
  bool unicode_escape() {
    uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    // A low surrogate cannot come first. Values outside the surrogate range are complete
    // characters; a high surrogate goes on to need a second escape.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_consumed(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(arena_, n1);
      return true;
    }
    // The backslash and the u must follow the first half directly; any other character there is an
    // error, not a reason to keep the half on its own.
    for (char want : {'\\', 'u'}) {
      if (i_ >= n_) return fail_index(kEofString, n_);
      if (p_[i_++] != static_cast<unsigned char>(want)) return fail_consumed(kEndOfHexEscape);
    }
    uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed(kLoneSurrogate);
    // Each half supplies ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
    // 0x10000 makes U+1F600.
    append_utf8(arena_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool check_depth(uint32_t depth) {
    // The root container has depth 0, so 127 nested containers pass and the 128th is refused at
    // its opening bracket, before a node is pushed.
    if (depth >= kMaxDepth) return fail_peek(kRecursionLimit);
    return true;
  }

  // The root's tag value, checked when met (string form only). i_ stands on its first character.
  bool root_tag_value(uint32_t depth) {
    const TaggedShape& shape = *opts_.root_tag;
    skip_ws();
    if (i_ < n_ && (p_[i_] == '[' || p_[i_] == '{')) {
      // Index i_ places the error on the character before the bracket, as type_error_position()
      // describes. If the error is deferred, the container is read as a normal child.
      if (!tag_fail(invalid_type(p_[i_] == '[' ? "sequence" : "map", "variant identifier"), i_)) return false;
      return value(depth + 1, false);
    }
    // The next node pushed will be the tag value's, so its index is known before the read.
    // Brackets were handled above, so the depth passed below has no effect.
    uint32_t idx = static_cast<uint32_t>(nodes_.size());
    if (!value(kMaxDepth, false)) return false;
    const Node& nd = nodes_[idx];
    // One past the value's last character, so a wrong type or unknown variant is reported at the
    // column of that last character.
    std::size_t after = std::size_t{nd.end} + 1;
    if (nd.kind != Kind::String) {
      return tag_fail(invalid_type(describe_node(idx), "variant identifier"), after);
    }
    std::string_view s = node_string(nd);
    for (std::string_view v : shape.variants) {
      if (v == s) return true;
    }
    return tag_fail(unknown_variant(s, shape.variants), after);
  }

  // Works once string_body has filled in the node. The view points into the arena or the text, so
  // an arena view may dangle after the next escaped string is read.
  std::string_view node_string(const Node& nd) const {
    const char* base = nd.in_arena ? arena_.data() : text_.data();
    return std::string_view(base + nd.b, nd.a);
  }

  std::string describe_node(uint32_t idx) const;

  bool array(uint32_t depth, bool root_tagged) { return container(depth, root_tagged, false); }
  bool object(uint32_t depth, bool root_tagged) { return container(depth, root_tagged, true); }

  // One loop serves both kinds; an object adds the key and colon before each value. The count
  // covers elements or members, so keys are left out of it though they have nodes. An empty array,
  // or an object without the tag key, raises no tag error here.
  bool container(uint32_t depth, bool root_tagged, bool is_object) {
    if (!check_depth(depth)) return false;
    uint32_t idx = push(is_object ? Kind::Object : Kind::Array);
    ++i_;
    const unsigned char close = is_object ? '}' : ']';
    const std::string_view eof = is_object ? kEofObject : kEofList;
    uint32_t count = 0;
    bool tag_seen = false;
    skip_ws();
    if (i_ >= n_) return fail_peek(eof);
    if (p_[i_] != close) {
      for (;;) {
        // In an array the tag is the first element. In an object this starts false and is set when
        // the key matches.
        bool is_tag = root_tagged && !is_object && count == 0;
        if (is_object) {
          if (p_[i_] != '"') return fail_peek(kKeyMustBeString);
          if (!room()) return false;
          uint32_t key = push(Kind::String);
          ++i_;
          if (!string_body(key)) return false;
          // Compared after unescaping, so a tag key written with escapes still matches.
          if (root_tagged && node_string(nodes_[key]) == opts_.root_tag->tag_key) {
            if (tag_seen) {
              // A repeated tag is an error whatever its value. When deferred, is_tag stays false
              // and the second value is read without being checked against the variants.
              if (!tag_fail(duplicate_field(opts_.root_tag->tag_key), i_)) return false;
            } else {
              tag_seen = is_tag = true;
            }
          }
          skip_ws();
          if (i_ >= n_) return fail_peek(kEofObject);
          if (p_[i_] != ':') return fail_peek(kExpectedColon);
          ++i_;
        }
        if (is_tag) {
          if (!root_tag_value(depth)) return false;
        } else if (!value(depth + 1, false)) {
          return false;
        }
        ++count;
        skip_ws();
        if (i_ >= n_) return fail_peek(eof);
        unsigned char c = p_[i_];
        if (c == ',') {
          // The comma commits to another item, so "[1,]" is a trailing comma at column 4 and the
          // end of the text here is a missing value, not an open list. i_ is left on the next
          // item's first character, which the key check at the top of the loop relies on.
          ++i_;
          skip_ws();
          if (i_ >= n_) return fail_peek(kEofValue);
          if (p_[i_] == close) return fail_peek(kTrailingComma);
          continue;
        }
        if (c == close) break;
        return fail_peek(is_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
      }
    }
    // Looked up only now, because pushing the children may have moved the vector's storage.
    Node& nd = nodes_[idx];
    nd.end = static_cast<uint32_t>(i_);
    nd.a = count;
    ++i_;
    // All descendants have been pushed, so the size is the index just past the subtree. For
    // [1,[2]] the nodes are root 0, 1 at 1, the inner array at 2 and 2 at 3; both arrays get next
    // 4.
    nd.next = static_cast<uint32_t>(nodes_.size());
    return true;
  }

  std::string tag_error_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string_view text_;
  std::vector<Node>& nodes_;
  std::string& arena_;
  // Held by reference, like the buffers above, so the options must outlive the parser.
  const ParseOptions& opts_;
};

// Only a String's a and b are a length and an offset; other kinds keep counts or number bits
// there, so they are given an empty text.
std::string Parser::describe_node(uint32_t idx) const {
  const Node& nd = nodes_[idx];
  return detail::describe_scalar(nd, nd.kind == Kind::String ? node_string(nd) : std::string_view());
}

const ParseOptions kDefaultOptions{};

}  // namespace

// Impl is only declared in the public header, so creating and deleting it has to happen where its
// definition is visible.
Document::Document() : impl_(new Impl) {}
Document::~Document() { delete impl_; }
// A moved-from document holds nothing until it is re-parsed.
Document::Document(Document&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
// The old tree passes to the source and is freed when that is destroyed or re-used. Assigning a
// document to itself changes nothing.
Document& Document::operator=(Document&& o) noexcept {
  std::swap(impl_, o.impl_);
  return *this;
}

Result<Document> Document::parse(std::string text) { return parse(std::move(text), kDefaultOptions); }

Result<Document> Document::parse(std::string text, const ParseOptions& options) {
  Document d;
  // The text must be in its final place before the parser takes a view of it. Returning the
  // document moves just the Impl pointer, so the stored offsets still apply to the same text.
  d.impl_->text = std::move(text);
  Parser p(d.impl_->text, d.impl_->nodes, d.impl_->arena, options);
  if (!p.run(d.impl_->trailing, d.impl_->tag_error)) return fail(std::move(p.error_));
  return d;
}

Status Document::reparse(std::string_view text) { return reparse(text, kDefaultOptions); }

Status Document::reparse(std::string_view text, const ParseOptions& options) {
  if (!impl_) impl_ = new Impl;
  // Copied, so the caller's buffer need not outlive the call. The nodes and arena must then be
  // emptied, as the parser appends to them and expects the root at index 0.
  impl_->text.assign(text.data(), text.size());
  impl_->nodes.clear();
  impl_->arena.clear();
  // run() writes the two deferred errors only when there is one, so those of the previous text
  // have to be cleared here.
  impl_->trailing.clear();
  impl_->tag_error.clear();
  Parser p(impl_->text, impl_->nodes, impl_->arena, options);
  if (!p.run(impl_->trailing, impl_->tag_error)) {
    // No half-built tree is left behind. After a failure root() refers to no node, so check the
    // status before using it.
    impl_->nodes.clear();
    return fail(std::move(p.error_));
  }
  return {};
}

// An empty string means no deferred error. Like tag_error(), it reads impl_ directly and must not
// be called on a moved-from document.
Status Document::trailing() const {
  if (impl_->trailing.empty()) return {};
  return fail(impl_->trailing);
}

Status Document::tag_error() const {
  if (impl_->tag_error.empty()) return {};
  return fail(impl_->tag_error);
}

}  // namespace pellox_channel::protocol::json
