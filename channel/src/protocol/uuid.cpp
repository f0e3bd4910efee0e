/*
 * Converts 16-byte identifiers to and from text and generates new ones. Parsing picks a form by
 * exact length and decodes it strictly; only when that fails does a second pass over the same text
 * work out an error message. Both generators fill all 16 bytes with random data and then overwrite
 * the version and variant bits, and the time-ordered one also shares a clock value and counter
 * between threads under a mutex. Output goes through one formatter that fills a fixed 36-character
 * buffer.
 */
#include "protocol/uuid.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace pellox_channel::protocol {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens at 8, 13, 18 and 23 when hyphenated.
bool parse_digits(std::string_view s, bool hyphenated, Uuid& out) {
  // No bounds checks here: the caller must pass exactly 32 characters, or 36 when hyphenated. On
  // failure `out` may be partly written.
  std::size_t j = 0;
  for (int byte = 0; byte < 16; ++byte) {
    // Byte indexes, not text positions: four bytes are eight digits, so the first hyphen is
    // expected at j = 8.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[j] != '-') return false;
      ++j;
    }
    int hi = hex_digit(s[j]);
    int lo = hex_digit(s[j + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[byte] = static_cast<uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return true;
}

std::string number(std::size_t n) { return std::to_string(n); }

// Why a text is not a UUID, in the words of the Rust uuid crate.
std::string describe_fault(std::string_view input) {
  std::string_view body = input;
  // Length of the stripped prefix, added back so positions refer to the caller's text. In "{12g"
  // the g has body index 2 and is reported at 2 + 1 + 1 = 4, counting from one.
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      // Further hyphens are only counted, which keeps the array in bounds and the reported group
      // count right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
      continue;
    }
    if (hex_digit(static_cast<char>(c)) >= 0) continue;
    // The offending character, whole even when it is multi-byte.
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
           std::string(body.substr(i, len)) + "` at " + number(i + offset + 1);
  }
  // Bad characters have already been reported by now, so only hex digits and hyphens remain and
  // bytes equal characters.
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " + number(input.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + number(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  // Groups are numbered from zero. Earlier groups have matched when group g is checked, so
  // kStarts[g] is its real start and the subtraction cannot wrap. A first hyphen at 7 gives "group
  // 0: expected 8, found 7".
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != kStarts[g + 1] - 1) {
      return "invalid group length in group " + number(g) + ": expected " + number(kLengths[g]) + ", found " +
             number(bounds[g] - kStarts[g]);
    }
  }
  return "invalid group length in group 4: expected 12, found " + number(body.size() - kStarts[4]);
}

void random_bytes(uint8_t* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // OpenSSL's generator does not fail once seeded; an unseeded one would be a broken host.
    std::abort();
  }
}

}  // namespace

json::Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  bool ok = false;
  // The length test is what lets parse_digits index freely: 38 is 36 plus two braces, 45 is 36
  // plus the nine-character prefix.
  if (text.size() == 32) {
    ok = parse_digits(text, false, u);
  } else if (text.size() == 36) {
    ok = parse_digits(text, true, u);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_digits(text.substr(1, 36), true, u);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    ok = parse_digits(text.substr(9), true, u);
  }
  if (ok) return u;
  return json::fail(describe_fault(text));
}

Uuid Uuid::v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 the variant 10, so
  // 0xAB turns into 0x4B and 0xFF into 0xBF.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::v7() {
  // Unix milliseconds, then a 12-bit counter seeded at random each millisecond (so ids made in
  // one millisecond still sort in creation order), then 62 random bits.
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint16_t counter = 0;
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t ms;
  uint16_t seq;
  {
    std::lock_guard lock(mu);
    // If the clock stands still or steps back, last_ms is kept and the counter advances instead,
    // so ids from this process still increase.
    if (now > last_ms) {
      last_ms = now;
      // Masking to 11 bits starts the counter at 2047 or lower, leaving at least 2048 increments
      // before it passes 0xFFF.
      counter = static_cast<uint16_t>((u.bytes[6] << 8 | u.bytes[7]) & 0x7FF);  // headroom to count up
    } else if (++counter > 0xFFF) {
      ++last_ms;  // counter spent: borrow the next millisecond
      counter = 0;
    }
    ms = last_ms;
    seq = counter;
  }
  // Most significant byte first, so the bytewise comparison of Uuid follows time.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  // seq fits in 12 bits, so its top nibble cannot disturb the version: 0xABC gives bytes 0x7A and
  // 0xBC. The random bytes that seeded the counter are overwritten here.
  u.bytes[6] = static_cast<uint8_t>(0x70 | (seq >> 8));
  u.bytes[7] = static_cast<uint8_t>(seq);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {
// Fills the buffer exactly, 32 digits and 4 hyphens, with no terminating zero, so callers must
// pass the length along.
void format(const Uuid& u, char (&buf)[36]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t j = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[j++] = '-';
    buf[j++] = kHex[u.bytes[i] >> 4];
    buf[j++] = kHex[u.bytes[i] & 0xF];
  }
}
}  // namespace

void Uuid::append_to(std::string& out) const {
  char buf[36];
  format(*this, buf);
  out.append(buf, sizeof buf);
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

json::Result<Uuid> read_uuid(json::ValueRef v) {
  if (!v.is_string()) return json::fail(json::invalid_type(v, "a formatted UUID string"));
  auto u = Uuid::parse(v.as_string());
  if (!u) return json::fail("UUID parsing failed: " + u.error());
  return *u;
}

void write_uuid(json::Writer& w, const Uuid& id) {
  char buf[36];
  format(id, buf);
  w.string(std::string_view(buf, sizeof buf));
}

}  // namespace pellox_channel::protocol

std::size_t std::hash<pellox_channel::protocol::Uuid>::operator()(const pellox_channel::protocol::Uuid& u) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half first keeps ids with equal halves from all cancelling to zero under the
  // XOR.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
