/*
 * Parses JSON text into a flat vector of nodes, reads typed values and records out of it, and
 * writes JSON and diagnostic text. The Parser fills the nodes, and an arena for strings that
 * contain escapes, both owned by a Document. ValueRef, the ranges and Member are only indexes into
 * that Document, so it must be parsed first and outlive them. The record and tag readers walk
 * those references, hand recognized fields to a callback and stop at the first error. Value is the
 * owned copy for data that outlives the document, and Writer turns either form back into text.
 */
#include "protocol/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <unordered_map>

namespace pellox_channel::protocol::json {

// One node of the flat pre-order tree. Object members are stored as a key node (a String)
// followed by the value's subtree.
struct Node {
  // Offsets count bytes of the document text and `end` is inclusive, so a node's source is end -
  // begin + 1 bytes long.
  uint32_t begin = 0;  // offset of the first character
  uint32_t end = 0;    // offset of the last character
  // This is what makes skipping a subtree one step. For {"a":[1,2]} the nodes are 0 object, 1 key,
  // 2 array, 3 and 4 numbers: the key's next is 2, while the array's and the object's are both 5.
  uint32_t next = 0;   // index just past this node's subtree
  // The meaning of a and b depends on kind, so check the kind before reading them.
  uint32_t a = 0;      // String: byte length; container: element/member count; Number: low bits
  uint32_t b = 0;      // String: data offset (text or arena); Number: high bits
  Kind kind = Kind::Null;
  // Meaningful for a Number only: it tells whether a and b together hold an unsigned integer, a
  // two's complement negative or the bit pattern of a double.
  NumberClass ncls = NumberClass::PosInt;
  // Set when the string had an escape, so its decoded bytes differ from the source and live in the
  // arena; otherwise b points straight into the text.
  uint8_t in_arena = 0;
  uint8_t flag = 0;  // Bool value
};

namespace {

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
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// serde_json's position of a reader index: the line, and the bytes of that line before index.
Position position_of_index(std::string_view text, std::size_t index) {
  // Callers pass the offset of a character plus one, which can land past the end when the text
  // stops early.
  index = std::min(index, text.size());
  const char* base = text.data();
  std::size_t start_of_line = 0;
  for (std::size_t i = index; i > 0; --i) {
    if (base[i - 1] == '\n') {
      start_of_line = i;
      break;
    }
  }
  uint32_t line = 1 + static_cast<uint32_t>(std::count(base, base + start_of_line, '\n'));
  return Position{line, static_cast<uint32_t>(index - start_of_line)};
}

// Numbers are split over two 32-bit fields; set_number_bits must stay the exact inverse of this.
inline uint64_t number_bits(const Node& n) { return (uint64_t{n.b} << 32) | n.a; }
inline void set_number_bits(Node& n, uint64_t bits) {
  n.a = static_cast<uint32_t>(bits);
  n.b = static_cast<uint32_t>(bits >> 32);
}

// Writes one to four bytes depending on the size of cp: 0x20AC becomes E2 82 AC. Surrogates are
// not checked here; unicode_escape has already refused or combined them.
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
  // counts as malformed instead of being read past.
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  // Starting at C2 leaves out C0 and C1, which could only begin overlong forms of ASCII; they fall
  // through to the final 0, as do stray continuation bytes and F5 and above.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by less than 90 would be an overlong form, and F4 followed by more than 8F would
    // pass U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Bytes from p that need no attention inside a string: no quote, backslash or control
// character (nor, when stop_high, a byte of a multi-byte character). Eight at a time.
inline std::size_t plain_run(const unsigned char* p, std::size_t n, bool stop_high) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loaded with memcpy because p need not be aligned for a 64-bit read.
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // XOR turns each byte equal to the wanted character into zero, and (x - 1) & ~x then sets the
    // high bit of a zero byte. The third term does the same for bytes below 0x20.
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t slash = w ^ (kOnes * '\\');
    uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if (stop_high) hits |= w;
    // A borrow can also flag bytes after a real hit, so the mask says only that this word needs
    // attention, not where. The result is therefore a multiple of 8, and callers go on byte by
    // byte.
    if (hits & kHigh) break;
  }
  return i;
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
  // from_chars ignores the process locale and does not change `out` when the number is out of
  // range, hence the second route below.
  double out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc()) return out;
  // Out of range either way: the C library tells overflow (HUGE_VAL) from underflow (0 or a
  // subnormal), in the C locale whatever the process's locale is.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminated string, and t is a slice in the middle of the document text.
  std::string copy(t);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

namespace detail {

char* escape_into(char* d, const char* s, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + n;
  *d++ = '"';
  while (p < end) {
    // With fewer than 16 bytes left the word scan is skipped, and the tail is handled one byte at
    // a time.
    if (end - p >= 16) {
      std::size_t k = plain_run(p, static_cast<std::size_t>(end - p), false);
      if (k > 0) {
        std::memcpy(d, p, k);
        d += k;
        p += k;
        continue;
      }
    }
    unsigned char c = *p++;
    char e = kEscape[c];
    if (e == 0) {
      *d++ = static_cast<char>(c);
      continue;
    }
    *d++ = '\\';
    if (e == 'u') {
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = kHex[c >> 4];
      *d++ = kHex[c & 0xF];
    } else {
      *d++ = e;
    }
  }
  *d++ = '"';
  return d;
}

}  // namespace detail

std::string with_position(std::string text, Position p) {
  text += " at line ";
  text += std::to_string(p.line);
  text += " column ";
  text += std::to_string(p.column);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Document

struct Document::Impl {
  // The Parser and every unescaped string refer to this buffer by offset or view, so it must not
  // change while the nodes are in use.
  std::string text;
  std::vector<Node> nodes;
  // Each escape decodes to fewer bytes than it occupies in the source, so the arena never outgrows
  // the text and its offsets fit in 32 bits.
  std::string arena;
  std::string trailing;   // deferred trailing-characters error
  std::string tag_error;  // deferred root tag error
};

namespace {

class Parser {
 public:
  Parser(std::string_view text, std::vector<Node>& nodes, std::string& arena, const ParseOptions& opts)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), text_(text),
        nodes_(nodes), arena_(arena), opts_(opts) {}

  // Returns false with error_ set; a deferred tag error goes to tag_error.
  bool run(std::string& trailing, std::string& tag_error) {
    // Nodes keep 32-bit offsets and i_ + 1 is used as a position, so the length must stay at least
    // one below the 32-bit maximum.
    if (n_ > std::numeric_limits<uint32_t>::max() - 1) {
      error_ = "document too large";
      return false;
    }
    // Only the root value is parsed with root_tagged set; nested values are always parsed without
    // it, so a member with the tag's name deeper down is ordinary data.
    const bool read = value(0, opts_.root_tag != nullptr);
    if (!tag_error_.empty()) {
      // Met first in the text, it wins over what followed.
      if (!read) {
        error_ = std::move(tag_error_);
        return false;
      }
      // The text itself could be read, so the tag error is handed over separately and the tree
      // remains usable.
      tag_error = std::move(tag_error_);
    }
    if (!read) return false;
    skip_ws();
    if (i_ < n_) {
      // i_ + 1 makes the column count the first extra character itself: for "1 x" it is column 3.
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
    // Keys are nodes too, so {"a":1} uses three of the allowed values. A limit of 0 means no
    // limit.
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
    // When deferring, this returns true so that parsing goes on and the rest of the text still
    // gets its syntax check.
    if (!opts_.defer_tag_error) return fail_text(std::move(text), index);
    if (tag_error_.empty()) tag_error_ = with_position(std::move(text), position_of_index(text_, index));
    return true;
  }

  uint32_t push(Kind k) {
    // Callers keep this index rather than a reference, because a later push may reallocate the
    // vector and leave references dangling.
    uint32_t idx = static_cast<uint32_t>(nodes_.size());
    Node& nd = nodes_.emplace_back();
    nd.kind = k;
    nd.begin = static_cast<uint32_t>(i_);
    return idx;
  }

  bool value(uint32_t depth, bool root_tagged) {
    skip_ws();
    // The end-of-text check comes before room(), so a missing value is reported as such even when
    // the tree is full.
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
    uint32_t idx = push(k);
    ++i_;
    for (std::size_t j = 1; j < word.size(); ++j) {
      // A word cut short by the end of the text is an EOF error, while a wrong letter is "expected
      // ident": "tru" gives the first and "trux" the second.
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
      // JSON allows no leading zeros, so "01" fails on the 1 here instead of reading as 0 followed
      // by trailing characters.
      if (i_ < n_ && is_digit(p_[i_])) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = c - '0';
      while (i_ < n_ && is_digit(p_[i_])) {
        uint64_t d = p_[i_] - '0';
        if (!is_float) {
          // Tests for overflow before multiplying. With sig 1844674407370955161 a next digit of 5
          // still fits and gives the 64-bit maximum; a 6 does not, and the number becomes a float.
          // The remaining digits are then only skipped, since parse_double rereads the whole text.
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
      // At least one digit must follow the point: "1." fails as EOF at the end of the text, and as
      // an invalid number before any other character.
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
      // The magnitude may reach 2^63, which is the lowest int64 value. Unsigned subtraction from
      // zero gives the two's complement bits without signed overflow: 5 becomes
      // 0xFFFFFFFFFFFFFFFB, which as_i64 reads as -5.
      if (sig != 0 && sig <= uint64_t{1} << 63) {
        nd.ncls = NumberClass::NegInt;
        set_number_bits(nd, static_cast<uint64_t>(0) - sig);
        return true;
      }
      // "-0" and negatives below i64 min read as floating point, as serde_json does.
    }
    double d = parse_double(text_.substr(start, i_ - start));
    nd.ncls = NumberClass::Float;
    uint64_t bits;
    // The double's bit pattern is stored unchanged, and as_f64 copies it back the same way.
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
    std::size_t start = i_;
    std::size_t arena_start = 0;
    bool escaped = false;
    bool bad_utf8 = false;
    for (;;) {
      // stop_high is set because bytes from 0x80 up must go through utf8_sequence; the inner loop
      // finishes the partial word left by plain_run.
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
          // Bad UTF-8 is only noted here and reported at the closing quote, so a control
          // character, bad escape or missing quote later in the same string is reported instead.
          // Advancing by one byte lets the scan resynchronize.
          bad_utf8 = true;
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
        escaped = true;
        // The arena is shared by all strings of the document, so this string's start has to be
        // noted before its first byte is appended.
        arena_start = arena_.size();
      }
      // Copies the plain stretch since the last escape. A string such as ab\ncd reaches the arena
      // as "ab", the newline, then "cd" after the loop.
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
      // The next plain stretch begins after the whole escape, including both halves of a surrogate
      // pair.
      start = i_;
    }
    // i_ on the closing quote
    if (bad_utf8) return fail_index(kInvalidCodePoint, i_ + 1);
    // Taken only now; the node was pushed before the string was scanned, and its length and place
    // were unknown until this point.
    Node& nd = nodes_[idx];
    if (escaped) {
      arena_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
      nd.in_arena = 1;
      nd.b = static_cast<uint32_t>(arena_start);
      nd.a = static_cast<uint32_t>(arena_.size() - arena_start);
    } else {
      nd.b = static_cast<uint32_t>(start);
      nd.a = static_cast<uint32_t>(i_ - start);
    }
    nd.end = static_cast<uint32_t>(i_);
    nd.next = idx + 1;
    ++i_;
    return true;
  }

  bool hex4(uint32_t& out) {
    // Fewer than four characters left is reported as an unterminated string at the end of the
    // text, whatever those characters are.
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
    // A trailing surrogate cannot come first. Anything outside D800 to DFFF is a complete
    // character and is written at once.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_consumed(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(arena_, n1);
      return true;
    }
    for (char want : {'\\', 'u'}) {
      if (i_ >= n_) return fail_index(kEofString, n_);
      if (p_[i_++] != static_cast<unsigned char>(want)) return fail_consumed(kEndOfHexEscape);
    }
    uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed(kLoneSurrogate);
    // Each half carries ten bits. For D83D DE00 that is (0x3D << 10 | 0x200) + 0x10000 = 0x1F600,
    // written as four bytes.
    append_utf8(arena_, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool check_depth(uint32_t depth) {
    // The root container has depth 0, so exactly kMaxDepth nested containers are accepted. The
    // parser recurses once per level, and this bound keeps deep input from exhausting the stack.
    if (depth >= kMaxDepth) return fail_peek(kRecursionLimit);
    return true;
  }

  // The root's tag value, checked when met (string form only). i_ stands on its first character.
  bool root_tag_value(uint32_t depth) {
    const TaggedShape& shape = *opts_.root_tag;
    skip_ws();
    if (i_ < n_ && (p_[i_] == '[' || p_[i_] == '{')) {
      // A container can never name a variant, so this is reported before its content is read. When
      // the error is deferred, the container is still parsed as a normal value to keep the tree
      // complete.
      if (!tag_fail(invalid_type(p_[i_] == '[' ? "sequence" : "map", "variant identifier"), i_)) return false;
      return value(depth + 1, false);
    }
    uint32_t idx = static_cast<uint32_t>(nodes_.size());
    // The containers were handled above, so only a scalar can follow and the depth argument is
    // never consulted.
    if (!value(kMaxDepth, false)) return false;
    const Node& nd = nodes_[idx];
    // One past the last character of the scalar, which matches the place type_error_position gives
    // for scalars in read_tag.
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

  std::string_view node_string(const Node& nd) const {
    const char* base = nd.in_arena ? arena_.data() : text_.data();
    return std::string_view(base + nd.b, nd.a);
  }

  std::string describe_node(uint32_t idx) const;

  bool array(uint32_t depth, bool root_tagged) { return container(depth, root_tagged, false); }
  bool object(uint32_t depth, bool root_tagged) { return container(depth, root_tagged, true); }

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
        // In array form the tag is the first element; in object form it is the member whose key
        // matches, found below.
        bool is_tag = root_tagged && !is_object && count == 0;
        if (is_object) {
          if (p_[i_] != '"') return fail_peek(kKeyMustBeString);
          if (!room()) return false;
          uint32_t key = push(Kind::String);
          ++i_;
          if (!string_body(key)) return false;
          if (root_tagged && node_string(nodes_[key]) == opts_.root_tag->tag_key) {
            if (tag_seen) {
              // With deferral the second tag's value is then read as an ordinary value, and only
              // the first one is matched against the variants.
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
          ++i_;
          // After a comma another element is required. The closing bracket is looked for here so
          // that "[1,]" is reported as a trailing comma at the bracket rather than as a missing
          // value.
          skip_ws();
          if (i_ >= n_) return fail_peek(kEofValue);
          if (p_[i_] == close) return fail_peek(kTrailingComma);
          continue;
        }
        if (c == close) break;
        return fail_peek(is_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
      }
    }
    // The node is looked up again by index because parsing the children may have reallocated the
    // vector.
    Node& nd = nodes_[idx];
    nd.end = static_cast<uint32_t>(i_);
    nd.a = count;
    ++i_;
    // All descendants have been pushed by now, so the vector's size is the index just past this
    // subtree; for an empty container that is idx + 1.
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
  const ParseOptions& opts_;
};

// Declared ahead because the parser needs it for tag errors, while its definition sits with the
// other text helpers further down.
std::string describe_scalar(const Node& nd, std::string_view s);

std::string Parser::describe_node(uint32_t idx) const {
  const Node& nd = nodes_[idx];
  return describe_scalar(nd, nd.kind == Kind::String ? node_string(nd) : std::string_view());
}

const ParseOptions kDefaultOptions{};

}  // namespace

Document::Document() : impl_(new Impl) {}
// Deleting the null pointer of a moved-from document does nothing.
Document::~Document() { delete impl_; }
// A moved-from document holds nothing until it is re-parsed.
Document::Document(Document&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
Document& Document::operator=(Document&& o) noexcept {
  // The two documents trade their contents, so the old tree lives on in `o` until that is
  // destroyed or parsed again.
  std::swap(impl_, o.impl_);
  return *this;
}

Result<Document> Document::parse(std::string text) { return parse(std::move(text), kDefaultOptions); }

Result<Document> Document::parse(std::string text, const ParseOptions& options) {
  Document d;
  // The text must be in its final place before the Parser is built, because the Parser keeps a
  // view of it. Impl lives on the heap, so returning the Document by move does not disturb that
  // buffer.
  d.impl_->text = std::move(text);
  Parser p(d.impl_->text, d.impl_->nodes, d.impl_->arena, options);
  if (!p.run(d.impl_->trailing, d.impl_->tag_error)) return fail(std::move(p.error_));
  return d;
}

Status Document::reparse(std::string_view text) { return reparse(text, kDefaultOptions); }

Status Document::reparse(std::string_view text, const ParseOptions& options) {
  if (!impl_) impl_ = new Impl;
  // Assigning and clearing instead of building a new Impl lets the vector keep its capacity from
  // one document to the next.
  impl_->text.assign(text.data(), text.size());
  impl_->nodes.clear();
  impl_->arena.clear();
  impl_->trailing.clear();
  impl_->tag_error.clear();
  Parser p(impl_->text, impl_->nodes, impl_->arena, options);
  if (!p.run(impl_->trailing, impl_->tag_error)) {
    // Drops the half-built tree. No ValueRef may be used after a failed reparse, nor may any from
    // before the call.
    impl_->nodes.clear();
    return fail(std::move(p.error_));
  }
  return {};
}

// Ask after a parse with defer_trailing: the tree is complete, and this says whether anything but
// whitespace followed it.
Status Document::trailing() const {
  if (impl_->trailing.empty()) return {};
  return fail(impl_->trailing);
}

Status Document::tag_error() const {
  if (impl_->tag_error.empty()) return {};
  return fail(impl_->tag_error);
}

std::string_view Document::text() const { return impl_->text; }

Position Document::position_at(uint32_t offset) const {
  return position_of_index(impl_->text, std::size_t{offset} + 1);
}

const Node& Document::node(uint32_t i) const { return impl_->nodes[i]; }

// ---------------------------------------------------------------------------------------------
// ValueRef and ranges

Kind ValueRef::kind() const { return doc_->node(idx_).kind; }
bool ValueRef::as_bool() const { return doc_->node(idx_).flag != 0; }

// The view points into the document's text or arena; copy it, as read_string does, if it must
// outlive the document.
std::string_view ValueRef::as_string() const { return doc_->string_at(idx_); }

NumberClass ValueRef::number_class() const { return doc_->node(idx_).ncls; }

// Returns the raw bits without looking at the class, so check for PosInt first: a NegInt or Float
// would come back as an unrelated large number.
uint64_t ValueRef::as_u64() const { return number_bits(doc_->node(idx_)); }

int64_t ValueRef::as_i64() const { return static_cast<int64_t>(number_bits(doc_->node(idx_))); }

double ValueRef::as_f64() const {
  const Node& nd = doc_->node(idx_);
  uint64_t bits = number_bits(nd);
  switch (nd.ncls) {
    // Integers above 2^53 are rounded to the nearest double here.
    case NumberClass::PosInt: return static_cast<double>(bits);
    case NumberClass::NegInt: return static_cast<double>(static_cast<int64_t>(bits));
    case NumberClass::Float: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
  return 0;
}

std::string_view ValueRef::number_text() const {
  const Node& nd = doc_->node(idx_);
  // The number exactly as written in the source, which lets Writer copy it without any change in
  // spelling or precision.
  return doc_->text().substr(nd.begin, nd.end - nd.begin + 1);
}

// Elements for an array and members for an object, not nodes. For other kinds the field holds
// something else, such as a string's byte length.
uint32_t ValueRef::size() const { return doc_->node(idx_).a; }

ArrayRange ValueRef::items() const {
  const Node& nd = doc_->node(idx_);
  return ArrayRange(doc_, idx_ + 1, nd.next);
}

ObjectRange ValueRef::members() const {
  const Node& nd = doc_->node(idx_);
  // Only for objects, since the iterator takes nodes in key and value pairs. For a scalar or an
  // empty object next equals idx_ + 1, so the range is empty.
  return ObjectRange(doc_, idx_ + 1, nd.next);
}

std::optional<ValueRef> ValueRef::find(std::string_view key) const {
  // Linear search that returns the first match when a name repeats. Value::from keeps the last
  // value instead, so the two can differ on such input.
  for (Member m : members()) {
    if (m.key == key) return m.value();
  }
  return std::nullopt;
}

uint32_t ValueRef::begin_offset() const { return doc_->node(idx_).begin; }
uint32_t ValueRef::end_offset() const { return doc_->node(idx_).end; }
Position ValueRef::begin() const { return doc_->position_at(begin_offset()); }
Position ValueRef::end() const { return doc_->position_at(end_offset()); }

Position ValueRef::type_error_position() const {
  const Node& nd = doc_->node(idx_);
  // Containers are placed before their opening bracket and scalars after their last character, the
  // same places the parser uses for tag errors.
  if (nd.kind == Kind::Array || nd.kind == Kind::Object) return position_of_index(doc_->text(), nd.begin);
  return doc_->position_at(nd.end);
}

ValueRef ArrayRange::iterator::operator*() const { return ValueRef(doc_, idx_); }
ArrayRange::iterator& ArrayRange::iterator::operator++() {
  idx_ = doc_->node(idx_).next;
  return *this;
}

Member ObjectRange::iterator::operator*() const {
  // idx_ stands on the key node, and the member's value always starts in the node right after it.
  return Member{doc_->string_at(idx_), doc_, idx_ + 1};
}
ObjectRange::iterator& ObjectRange::iterator::operator++() {
  // Steps from the value, not the key: the key's own next leads only to its value.
  idx_ = doc_->node(idx_ + 1).next;
  return *this;
}

ValueRef Member::value() const { return ValueRef(doc, idx); }
// Relies on Member holding the value's index, which puts the key one node before it.
uint32_t Member::key_end_offset() const { return doc->node(idx - 1).end; }
Position Member::key_end() const { return doc->position_at(key_end_offset()); }

std::string_view Document::string_at(uint32_t i) const {
  const Node& nd = impl_->nodes[i];
  const char* base = nd.in_arena ? impl_->arena.data() : impl_->text.data();
  return std::string_view(base + nd.b, nd.a);
}

// ---------------------------------------------------------------------------------------------
// Owned value

Value Value::from(ValueRef r) {
  Value out;
  switch (r.kind()) {
    case Kind::Null: break;
    case Kind::Bool: out.v = r.as_bool(); break;
    case Kind::Number:
      switch (r.number_class()) {
        case NumberClass::PosInt: out.v = r.as_u64(); break;
        case NumberClass::NegInt: out.v = r.as_i64(); break;
        case NumberClass::Float: out.v = r.as_f64(); break;
      }
      break;
    case Kind::String: out.v = std::string(r.as_string()); break;
    case Kind::Array: {
      Array a;
      a.reserve(r.size());
      // Recursion is bounded, since the parser refuses text nested deeper than kMaxDepth.
      for (ValueRef e : r.items()) a.push_back(from(e));
      out.v = std::move(a);
      break;
    }
    case Kind::Object: {
      Object o;
      o.reserve(r.size());
      // A repeated name keeps its first position and takes the last value.
      constexpr uint32_t kIndexFrom = 16;
      // Small objects are searched linearly; above 16 members a hash index avoids quadratic time.
      // Its keys are views into the document, so they stay valid while `o` grows.
      std::unordered_map<std::string_view, std::size_t> index;
      bool indexed = r.size() > kIndexFrom;
      for (Member m : r.members()) {
        std::size_t at = o.size();
        if (indexed) {
          auto [it, fresh] = index.emplace(m.key, o.size());
          if (!fresh) at = it->second;
        } else {
          for (std::size_t j = 0; j < o.size(); ++j) {
            if (o[j].first == m.key) {
              at = j;
              break;
            }
          }
        }
        if (at == o.size()) {
          o.emplace_back(std::string(m.key), from(m.value()));
        } else {
          // For {"a":1,"b":2,"a":3} the result is a = 3, then b = 2.
          o[at].second = from(m.value());
        }
      }
      out.v = std::move(o);
      break;
    }
  }
  return out;
}

Kind Value::kind() const {
  // The numbers are the positions of the alternatives in the variant. This switch, describe and
  // debug_value all depend on that order and must change with it.
  switch (v.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v);
  if (!o) return nullptr;
  for (const auto& [k, val] : *o) {
    if (k == key) return &val;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

using detail::kEscape;
using detail::kRawStringMax;
using detail::quote_into;
using detail::write_raw;

enum class FloatStyle { Wire, Ryu, Display };

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the first.
void shortest_digits(double d, char* digits, int& ndigits, int& exp10) {
  // 1500 is printed as 1.5e+03, giving the digits "15" and the exponent 3.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p >= '0' && *p <= '9') digits[ndigits++] = *p;
    ++p;
  }
  int e = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  exp10 = e;
  while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;
}

// Writes the float text at d; at most kFloatMax characters (kDisplayMax for Display).
constexpr std::size_t kFloatMax = 32;
// Display never switches to an exponent, so the largest doubles need 309 digits before the point
// and the smallest over 320 places after it.
constexpr std::size_t kDisplayMax = 400;
char* format_float(char* d, double v, FloatStyle style) {
  // signbit also sees the sign of negative zero, which is therefore written as -0.0 and reads back
  // as the same value.
  if (std::signbit(v)) *d++ = '-';
  v = std::fabs(v);
  if (std::isinf(v)) {  // a number beyond the double range (never written as a wire number)
    std::memcpy(d, "inf", 3);
    return d + 3;
  }
  if (v == 0) {
    std::memcpy(d, "0.0", 3);
    return d + 3;
  }
  char digits[32];
  int n = 0, e = 0;
  shortest_digits(v, digits, n, e);
  // Exponents from -5 to 15 are written out in full. 1e16 becomes 1e+16 in Wire style, 1e16 in Ryu
  // style and 10000000000000000.0 in Display style.
  bool positional = style == FloatStyle::Display || (e >= -5 && e <= 15);
  if (positional) {
    if (e >= 0) {
      // All digits lie before the point, so zeros fill the gap: "15" with exponent 3 gives 1500.0.
      // The ".0" makes the text read back as a float, not an integer.
      if (n <= e + 1) {
        std::memcpy(d, digits, n);
        d += n;
        std::memset(d, '0', e + 1 - n);
        d += e + 1 - n;
        std::memcpy(d, ".0", 2);
        return d + 2;
      }
      // The point falls inside the digits: "125" with exponent 1 gives 12.5.
      std::memcpy(d, digits, e + 1);
      d += e + 1;
      *d++ = '.';
      std::memcpy(d, digits + e + 1, n - e - 1);
      return d + (n - e - 1);
    }
    *d++ = '0';
    *d++ = '.';
    // Below one, -e - 1 zeros come between the point and the first digit: "15" with exponent -4
    // gives 0.00015.
    std::memset(d, '0', -e - 1);
    d += -e - 1;
    std::memcpy(d, digits, n);
    return d + n;
  }
  *d++ = digits[0];
  if (n > 1) {
    *d++ = '.';
    std::memcpy(d, digits + 1, n - 1);
    d += n - 1;
  }
  *d++ = 'e';
  if (e < 0) {
    *d++ = '-';
    e = -e;
  } else if (style == FloatStyle::Wire) {
    *d++ = '+';
  }
  return std::to_chars(d, d + 8, e).ptr;
}

void append_float(std::string& out, double v, FloatStyle style) {
  char buf[kDisplayMax];
  out.append(buf, format_float(buf, v, style));
}

// The quoted, escaped string at d; at most 6 * size + 2 characters. Short texts (keys, type
// names, most cells) go byte by byte: a library copy per run would cost more than the copy.
template <class T>
void append_int(std::string& out, T v) {
  // The longest 64-bit integers take 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string describe_float(double d) {
  std::string s = "floating point `";
  append_float(s, d, FloatStyle::Display);
  s += '`';
  return s;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  debug_str(out, s);
  return out;
}

// Takes a node and its text instead of a ValueRef so that the parser can call it before the
// Document is complete; `s` is used only for strings.
std::string describe_scalar(const Node& nd, std::string_view s) {
  switch (nd.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return nd.flag ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      uint64_t bits = number_bits(nd);
      std::string out;
      switch (nd.ncls) {
        case NumberClass::PosInt:
          out = "integer `";
          append_int(out, bits);
          out += '`';
          return out;
        case NumberClass::NegInt:
          out = "integer `";
          append_int(out, static_cast<int64_t>(bits));
          out += '`';
          return out;
        case NumberClass::Float: {
          double d;
          std::memcpy(&d, &bits, sizeof d);
          return describe_float(d);
        }
      }
      return out;
    }
    case Kind::String: return describe_string(s);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

void append_names(std::string& out, std::span<const std::string_view> names) {
  // Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for three or more.
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return;
  }
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

std::string unknown_name(std::string_view what, std::string_view got, std::span<const std::string_view> names,
                         std::string_view none) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += got;
  out += '`';
  if (names.empty()) {
    out += none;
    return out;
  }
  out += ", expected ";
  append_names(out, names);
  return out;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  if (s.size() <= kRawStringMax) {
    // Reserves the worst case up front and lets quote_into return the real end.
    write_raw(out, s.size() * 6 + 2, [&](char* d) { return quote_into(d, s.data(), s.size()); });
    return;
  }
  out += '"';
  // Long strings go in pieces, so the sixfold worst case is reserved for one piece at a time.
  // Escaping looks at single bytes, so a cut inside a multi-byte character changes nothing.
  for (std::size_t at = 0; at < s.size(); at += kRawStringMax) {
    std::string_view piece = s.substr(at, kRawStringMax);
    write_raw(out, piece.size() * 6 + 2, [&](char* d) {
      // Reuse the quoting writer, then drop its quotes.
      char* e = detail::escape_into(d, piece.data(), piece.size());
      // The text between the quotes is e - d - 2 bytes long; it moves down over the opening quote,
      // and the new end leaves out the closing one.
      std::memmove(d, d + 1, static_cast<std::size_t>(e - d - 2));
      return e - 2;
    });
  }
  out += '"';
}

void append_f64(std::string& out, double d) { append_float(out, d, FloatStyle::Wire); }

std::string to_compact(ValueRef v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::before_value() {
  // A value right after its key needs neither comma nor line break, because key_slow has already
  // written the separator.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no enclosing container, and out_ may be empty, so back() must not be
  // reached.
  if (depth_ == 0) return;
  // The opening bracket is the only character a container's first element follows.
  if (out_.back() != '[') out_ += ',';
  if (pretty_) newline();
}

void Writer::newline() {
  out_ += '\n';
  out_.append(std::size_t{depth_} * 2, ' ');
}

// The separator and the value's text in one write when compact.
template <class F>
void Writer::put(std::size_t max, F&& write) {
  if (pretty_) {
    before_value();
    write_raw(out_, max, write);
    return;
  }
  // Decided before write_raw, while the end of out_ is still the previous output; the extra byte
  // in max + 1 is for this comma.
  bool comma = comma_before_value();
  write_raw(out_, max + 1, [&](char* d) {
    if (comma) *d++ = ',';
    return write(d);
  });
}

void Writer::key_slow(std::string_view name) {
  // Only the first key directly follows the opening brace; any earlier member ends in some other
  // character.
  if (out_.back() != '{') out_ += ',';
  if (pretty_) newline();
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string_slow(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::boolean(bool b) {
  // `max` is a bound for the reservation, and the returned pointer sets the real length.
  put(5, [&](char* d) { std::memcpy(d, b ? "true" : "false", b ? 4 : 5); return d + (b ? 4 : 5); });
}

void Writer::null() {
  put(4, [&](char* d) { std::memcpy(d, "null", 4); return d + 4; });
}

void Writer::u64(uint64_t n) {
  put(20, [&](char* d) { return std::to_chars(d, d + 20, n).ptr; });
}

void Writer::i64(int64_t n) {
  put(20, [&](char* d) { return std::to_chars(d, d + 20, n).ptr; });
}

void Writer::f64(double v) {
  // JSON has no spelling for infinity or NaN, so both become null here; value(const Value&) treats
  // infinities itself before it gets this far.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  put(kFloatMax, [&](char* d) { return format_float(d, v, FloatStyle::Wire); });
}

// Copied without any check, so `t` must already be a valid JSON number.
void Writer::raw_number(std::string_view t) {
  put(t.size(), [&](char* d) { std::memcpy(d, t.data(), t.size()); return d + t.size(); });
}

void Writer::bytes(std::span<const uint8_t> b) {
  if (pretty_) {
    begin_array();
    for (uint8_t x : b) u64(x);
    end_array();
    return;
  }
  bool comma = comma_before_value();
  // Three bytes cover the comma and the two brackets, and each element takes at most three digits
  // and its own comma. Bytes 1 and 255 reserve 11 and write [1,255], 7 bytes plus the comma if
  // needed.
  write_raw(out_, 3 + b.size() * 4, [&](char* d) {
    if (comma) *d++ = ',';
    *d++ = '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) *d++ = ',';
      d = std::to_chars(d, d + 3, static_cast<unsigned>(b[i])).ptr;
    }
    *d++ = ']';
    return d;
  });
}

void Writer::value(ValueRef v) {
  switch (v.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(v.as_bool()); return;
    // Numbers keep their source spelling: 1.0e2 is written as 1.0e2 here, but as 100.0 once it has
    // gone through a Value. Repeated member names are kept as well.
    case Kind::Number: raw_number(v.number_text()); return;
    case Kind::String: string(v.as_string()); return;
    case Kind::Array:
      begin_array();
      for (ValueRef e : v.items()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (Member m : v.members()) {
        key(m.key);
        value(m.value());
      }
      end_object();
      return;
  }
}

void Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          u64(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // An infinity came from a number beyond the double range: written as one again, it
          // reads back as the same value.
          if (std::isinf(x)) {
            // Both spellings are too large for a double, so parse_double turns them into
            // infinities of the same sign.
            raw_number(x < 0 ? "-1e999" : "1e999");
          } else {
            f64(x);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const Value& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.v);
}

// ---------------------------------------------------------------------------------------------
// Decode errors

std::string describe(ValueRef v) {
  const Node& nd = v.document()->node(v.index());
  return describe_scalar(nd, nd.kind == Kind::String ? v.as_string() : std::string_view());
}

std::string describe(const Value& v) {
  switch (v.v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(v.v) ? "boolean `true`" : "boolean `false`";
    case 2: {
      std::string out = "integer `";
      append_int(out, std::get<uint64_t>(v.v));
      return out += '`';
    }
    case 3: {
      std::string out = "integer `";
      append_int(out, std::get<int64_t>(v.v));
      return out += '`';
    }
    case 4: return describe_float(std::get<double>(v.v));
    case 5: return describe_string(std::get<std::string>(v.v));
    case 6: return "sequence";
    default: return "map";
  }
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  return out += '`';
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  return out += '`';
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants) {
  return unknown_name("variant", got, variants, ", there are no variants");
}

std::string unknown_field(std::string_view got, std::span<const std::string_view> fields) {
  return unknown_name("field", got, fields, ", there are no fields");
}

// The found value is described with its content, for example: invalid type: string "x", expected
// u8.
std::string invalid_type(ValueRef found, std::string_view expected) { return invalid_type(describe(found), expected); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(ValueRef found, std::string_view expected) { return invalid_value(describe(found), expected); }

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  append_int(out, n);
  out += ", expected ";
  out += expected;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace {

template <class T>
Result<T> read_unsigned(ValueRef v, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(v, expected));
  switch (v.number_class()) {
    case NumberClass::PosInt: {
      uint64_t n = v.as_u64();
      // A whole number outside the target's range is an invalid value, whereas a float is an
      // invalid type even when it is integral: for u8, 300 gives the first and 3.0 the second.
      if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::NegInt: return fail(invalid_value(v, expected));
    case NumberClass::Float: break;
  }
  return fail(invalid_type(v, expected));
}

template <class T>
Result<T> read_signed(ValueRef v, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(v, expected));
  switch (v.number_class()) {
    case NumberClass::PosInt: {
      uint64_t n = v.as_u64();
      // The maximum is converted to unsigned so that the comparison is not made between mixed
      // signs; it is never negative, so nothing is lost.
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::NegInt: {
      int64_t n = v.as_i64();
      if (n < std::numeric_limits<T>::min()) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::Float: break;
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

Result<bool> read_bool(ValueRef v) {
  if (v.kind() != Kind::Bool) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> read_string(ValueRef v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::string(v.as_string());
}

// Unlike read_string this copies nothing, so the result is tied to the life of the document.
Result<std::string_view> read_str(ValueRef v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<uint8_t> read_u8(ValueRef v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<uint16_t> read_u16(ValueRef v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> read_u32(ValueRef v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(ValueRef v) { return read_unsigned<uint64_t>(v, "u64"); }
Result<int32_t> read_i32(ValueRef v) { return read_signed<int32_t>(v, "i32"); }
Result<int64_t> read_i64(ValueRef v) { return read_signed<int64_t>(v, "i64"); }

// Integers are accepted too, and a number beyond the double range arrives as an infinity rather
// than an error.
Result<double> read_f64(ValueRef v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.as_f64();
}

Result<std::vector<uint8_t>> read_bytes(ValueRef v) { return read_list(v, read_u8); }

// ---------------------------------------------------------------------------------------------
// Records and tags

namespace {

// In the other mode the position is dropped and the text goes out as it is, although callers have
// already computed `p`.
std::string placed(std::string text, Mode mode, Position p) {
  return mode == Mode::Positioned ? with_position(std::move(text), p) : std::move(text);
}

// Presence flags for up to 64 fields without touching the heap; more spill to a vector.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) {
    // Exactly 64 fields still fit in the word, as bits 0 to 63; from 65 on the vector is used, and
    // its being non-empty is what selects it.
    if (n > 64) big_.assign(n, 0);
  }
  bool test_and_set(std::size_t i) {
    if (!big_.empty()) {
      bool was = big_[i] != 0;
      big_[i] = 1;
      return was;
    }
    uint64_t bit = uint64_t{1} << i;
    bool was = (small_ & bit) != 0;
    small_ |= bit;
    return was;
  }
  bool test(std::size_t i) const { return big_.empty() ? ((small_ >> i) & 1) != 0 : big_[i] != 0; }

 private:
  uint64_t small_ = 0;
  std::vector<uint8_t> big_;
};

// Matters for array form only, where a field the array is too short for must have a default. In
// object form only Required fields must be present.
bool has_default(Presence p) { return p == Presence::Default || p == Presence::OptionalDefault; }

std::string elements_text(std::size_t n, std::string_view tail) {
  std::string out;
  append_int(out, n);
  out += n == 1 ? " element" : " elements";
  out += tail;
  return out;
}

Status read_object_record(ValueRef v, std::string_view skip_key, const RecordShape& shape, FieldFn& on_field,
                          Mode mode) {
  SeenSet seen(shape.fields.size());
  for (Member m : v.members()) {
    // The tag belongs to the enclosing variant, so it is neither matched to a field nor refused as
    // unknown. read_tag has already checked it for duplicates.
    if (!skip_key.empty() && m.key == skip_key) continue;
    std::size_t f = 0;
    while (f < shape.fields.size() && shape.fields[f].name != m.key) ++f;
    if (f == shape.fields.size()) {
      if (shape.deny_unknown) {
        std::vector<std::string_view> names;
        names.reserve(shape.fields.size());
        for (const FieldSpec& fs : shape.fields) names.push_back(fs.name);
        return fail(placed(unknown_field(m.key, names), mode, m.key_end()));
      }
      // Unknown members are ignored unless the shape denies them.
      continue;
    }
    if (seen.test_and_set(f)) return fail(placed(duplicate_field(m.key), mode, m.key_end()));
    // An error from the callback is passed on as it stands, without a position, and ends the
    // reading; fields set before it stay set.
    auto st = on_field(f, m.value());
    if (!st) return st;
  }
  // Runs after all members, so an error in a present member is reported before a missing one.
  // Among several missing fields the first in shape order is named, and on_field is never called
  // for an absent field.
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (shape.fields[f].presence == Presence::Required && !seen.test(f)) {
      return fail(placed(missing_field(shape.fields[f].name), mode, v.end()));
    }
  }
  return {};
}

Status read_array_record(ValueRef v, bool skip_first, const RecordShape& shape, FieldFn& on_field, Mode mode) {
  ArrayRange items = v.items();
  auto it = items.begin();
  std::size_t total = v.size();
  // In array form the tag is element 0 and counts neither as a field nor in the lengths reported
  // below.
  if (skip_first && it != items.end()) {
    ++it;
    --total;
  }
  std::size_t consumed = 0;
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (it == items.end()) {
      // Elements fill fields strictly by position, so once they run out every remaining field
      // needs a default.
      if (has_default(shape.fields[f].presence)) continue;
      std::string expected(shape.description);
      expected += " with ";
      expected += elements_text(shape.fields.size(), "");
      // One element for three required fields gives "invalid length 1", followed by the
      // description and "with 3 elements".
      return fail(placed(invalid_length(f, expected), mode, v.end()));
    }
    auto st = on_field(f, *it);
    if (!st) return st;
    ++it;
    ++consumed;
  }
  if (it != items.end()) {
    if (mode == Mode::Positioned) return fail(with_position(std::string(kTrailingCharacters), (*it).begin()));
    // Elements can be left over only when each field took one. Two fields and three elements give:
    // invalid length 3, expected 2 elements in sequence.
    return fail(invalid_length(total, elements_text(consumed, " in sequence")));
  }
  return {};
}

Status read_record_at(ValueRef v, std::string_view skip_key, bool skip_first, const RecordShape& shape,
                      FieldFn& on_field, Mode mode) {
  switch (v.kind()) {
    case Kind::Object: return read_object_record(v, skip_key, shape, on_field, mode);
    case Kind::Array: return read_array_record(v, skip_first, shape, on_field, mode);
    default: return fail(placed(invalid_type(v, shape.description), mode, v.type_error_position()));
  }
}

// Turns a tag into an index into shape.variants, by exact name or, unless string_tag_only is set,
// by number.
Result<std::size_t> resolve_tag(ValueRef t, const TaggedShape& shape, Mode mode) {
  if (t.is_string()) {
    std::string_view s = t.as_string();
    for (std::size_t i = 0; i < shape.variants.size(); ++i) {
      if (shape.variants[i] == s) return i;
    }
    return fail(placed(unknown_variant(s, shape.variants), mode, t.type_error_position()));
  }
  if (!shape.string_tag_only && t.is_number() && t.number_class() == NumberClass::PosInt) {
    uint64_t i = t.as_u64();
    if (i < shape.variants.size()) return static_cast<std::size_t>(i);
    // With three variants the tag 5 gives: invalid value: integer `5`, expected variant index 0 <=
    // i < 3.
    std::string expected = "variant index 0 <= i < ";
    append_int(expected, shape.variants.size());
    return fail(placed(invalid_value(t, expected), mode, t.type_error_position()));
  }
  return fail(placed(invalid_type(t, "variant identifier"), mode, t.type_error_position()));
}

}  // namespace

Status read_record(ValueRef v, const RecordShape& shape, FieldFn on_field, Mode mode) {
  return read_record_at(v, {}, false, shape, on_field, mode);
}

Status read_record(const VariantBody& body, const RecordShape& shape, FieldFn on_field, Mode mode) {
  // The body is the whole tagged value, not a copy without its tag, so the tag must be passed
  // over: by key in object form, by position in array form.
  return read_record_at(body.value, body.array_form ? std::string_view() : body.tag_key, body.array_form, shape,
                        on_field, mode);
}

Result<Tagged> read_tag(ValueRef v, const TaggedShape& shape, Mode mode) {
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    // The loop runs on after the tag is found, so that a second one is caught wherever it stands.
    // The tag need not be the first member.
    for (Member m : v.members()) {
      if (m.key != shape.tag_key) continue;
      if (variant) return fail(placed(duplicate_field(shape.tag_key), mode, m.key_end()));
      auto r = resolve_tag(m.value(), shape, mode);
      if (!r) return fail(std::move(r.error()));
      variant = *r;
    }
    if (!variant) return fail(placed(missing_field(shape.tag_key), mode, v.end()));
    // The returned body refers to the same document as `v` and is meant to be passed on to
    // read_record.
    return Tagged{*variant, VariantBody{v, shape.tag_key, false}};
  }
  if (v.is_array()) {
    if (v.size() == 0) return fail(placed(missing_field(shape.tag_key), mode, v.end()));
    auto r = resolve_tag(*v.items().begin(), shape, mode);
    if (!r) return fail(std::move(r.error()));
    return Tagged{*r, VariantBody{v, shape.tag_key, true}};
  }
  return fail(placed(invalid_type(v, shape.description), mode, v.type_error_position()));
}

// ---------------------------------------------------------------------------------------------
// Diagnostic form

bool is_secret_name(std::string_view name) {
  // Names are compared exactly, including case. A new field that holds a secret has to be added
  // here to be masked by debug_value.
  return name == "credential" || name == "token" || name == "password" || name == "dsn";
}

void debug_str(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicode = [&](uint32_t cp) {
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
      buf[n++] = kHex[cp & 0xF];
      cp >>= 4;
    } while (cp);
    while (n) out += buf[--n];
    out += '}';
  };
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\0': out += "\\0"; ++p; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      unicode(c);
      ++p;
      continue;
    }
    // C2 80 to C2 9F encode U+0080 to U+009F, whose code point equals the second byte, so p[1] can
    // be passed on directly; the same holds for AD.
    if (c == 0xC2 && p + 1 < end && (p[1] <= 0x9F || p[1] == 0xAD)) {
      // C1 controls and the soft hyphen are not printable.
      unicode(p[1]);
      p += 2;
      continue;
    }
    // Other bytes are copied singly, which keeps multi-byte characters intact.
    out += static_cast<char>(c);
    ++p;
  }
  out += '"';
}

void debug_value(std::string& out, const Value& v) {
  switch (v.v.index()) {
    case 0: out += "Null"; return;
    case 1: out += std::get<bool>(v.v) ? "Bool(true)" : "Bool(false)"; return;
    case 2:
      out += "Number(";
      append_int(out, std::get<uint64_t>(v.v));
      out += ')';
      return;
    case 3:
      out += "Number(";
      append_int(out, std::get<int64_t>(v.v));
      out += ')';
      return;
    case 4:
      out += "Number(";
      // Ryu style leaves out the plus sign in exponents, so this text can differ from the wire
      // form of the same number.
      append_float(out, std::get<double>(v.v), FloatStyle::Ryu);
      out += ')';
      return;
    case 5:
      out += "String(";
      debug_str(out, std::get<std::string>(v.v));
      out += ')';
      return;
    case 6: {
      out += "Array [";
      bool first = true;
      for (const Value& e : std::get<Array>(v.v)) {
        if (!first) out += ", ";
        first = false;
        debug_value(out, e);
      }
      out += ']';
      return;
    }
    default: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : std::get<Object>(v.v)) {
        if (!first) out += ", ";
        first = false;
        debug_str(out, k);
        out += ": ";
        // The mask replaces the whole value whatever its kind, so nothing nested under such a name
        // is printed. The test applies at each level, because nested objects come back through
        // this function.
        if (is_secret_name(k)) {
          out += kMask;
        } else {
          debug_value(out, e);
        }
      }
      out += '}';
      return;
    }
  }
}

}  // namespace pellox_channel::protocol::json
