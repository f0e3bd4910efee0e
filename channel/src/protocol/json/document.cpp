// The document's accessors: values, members and positions over the flat tree.
#include <algorithm>
#include <cstring>

#include "protocol/json/internal.hpp"

namespace pellox_channel::protocol::json {

namespace detail {

// serde_json's position of a reader index: the line, and the bytes of that line before index.
Position position_of_index(std::string_view text, std::size_t index) {
  // Position lookups pass an offset plus one, so the index is clamped to keep the backward scan
  // within the text.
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

}  // namespace detail

using detail::position_of_index;

std::string with_position(std::string text, Position p) {
  text += " at line ";
  text += std::to_string(p.line);
  text += " column ";
  text += std::to_string(p.column);
  return text;
}

std::string_view Document::text() const { return impl_->text; }

Position Document::position_at(uint32_t offset) const {
  return position_of_index(impl_->text, std::size_t{offset} + 1);
}

const Node& Document::node(uint32_t i) const { return impl_->nodes[i]; }

// ---------------------------------------------------------------------------------------------
// ValueRef and ranges

Kind ValueRef::kind() const { return doc_->node(idx_).kind; }
// The typed accessors don't check the kind; callers test it first, as the read_ functions do.
bool ValueRef::as_bool() const { return doc_->node(idx_).flag != 0; }

std::string_view ValueRef::as_string() const { return doc_->string_at(idx_); }

NumberClass ValueRef::number_class() const { return doc_->node(idx_).ncls; }

uint64_t ValueRef::as_u64() const { return number_bits(doc_->node(idx_)); }

// Meant for NegInt, whose bits are two's complement. A PosInt above the int64_t maximum would come
// out negative, so read_signed checks the class first.
int64_t ValueRef::as_i64() const { return static_cast<int64_t>(number_bits(doc_->node(idx_))); }

// Converts by class, since the same bits mean a different number in each.
double ValueRef::as_f64() const {
  const Node& nd = doc_->node(idx_);
  uint64_t bits = number_bits(nd);
  switch (nd.ncls) {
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
  // end is the offset of the last byte, not one past it, hence the plus one: begin 5 and end 6
  // cover two characters.
  return doc_->text().substr(nd.begin, nd.end - nd.begin + 1);
}

// The element count for a container; for a string the same slot is its length in bytes.
uint32_t ValueRef::size() const { return doc_->node(idx_).a; }

ArrayRange ValueRef::items() const {
  const Node& nd = doc_->node(idx_);
  // Children are stored right after their container, and the container's own next marks where they
  // stop.
  return ArrayRange(doc_, idx_ + 1, nd.next);
}

ObjectRange ValueRef::members() const {
  const Node& nd = doc_->node(idx_);
  return ObjectRange(doc_, idx_ + 1, nd.next);
}

// A linear scan that returns the first match, so with repeated keys the later ones are ignored.
std::optional<ValueRef> ValueRef::find(std::string_view key) const {
  for (Member m : members()) {
    if (m.key == key) return m.value();
  }
  return std::nullopt;
}

uint32_t ValueRef::begin_offset() const { return doc_->node(idx_).begin; }
uint32_t ValueRef::end_offset() const { return doc_->node(idx_).end; }
Position ValueRef::begin() const { return doc_->position_at(begin_offset()); }
Position ValueRef::end() const { return doc_->position_at(end_offset()); }

// Containers report the point before their opening bracket, scalars the point after their last
// byte. In {"a":[1]} the array gives column 5; in {"a":12} the number gives column 7.
Position ValueRef::type_error_position() const {
  const Node& nd = doc_->node(idx_);
  if (nd.kind == Kind::Array || nd.kind == Kind::Object) return position_of_index(doc_->text(), nd.begin);
  return doc_->position_at(nd.end);
}

template <>
ValueRef ArrayRange::iterator::operator*() const {
  return ValueRef(doc_, idx_);
}
template <>
ArrayRange::iterator& ArrayRange::iterator::operator++() {
  // Following next steps over everything nested inside the element; idx_ + 1 would enter it.
  idx_ = doc_->node(idx_).next;
  return *this;
}

// An object's child is its key's node, followed by the value's.
template <>
Member ObjectRange::iterator::operator*() const {
  return Member{doc_->string_at(idx_), doc_, idx_ + 1};
}
template <>
ObjectRange::iterator& ObjectRange::iterator::operator++() {
  // Advances from the value's node, because its next skips the value's whole subtree and lands on
  // the following key.
  idx_ = doc_->node(idx_ + 1).next;
  return *this;
}

ValueRef Member::value() const { return ValueRef(doc, idx); }
// Member.idx is the value's node, so the key is the node just before it.
uint32_t Member::key_end_offset() const { return doc->node(idx - 1).end; }
Position Member::key_end() const { return doc->position_at(key_end_offset()); }

// A string's bytes lie either in the arena or in the source text, with b as the offset and a as
// the length. The view is valid only while that storage lives.
std::string_view Document::string_at(uint32_t i) const {
  const Node& nd = impl_->nodes[i];
  const char* base = nd.in_arena ? impl_->arena.data() : impl_->text.data();
  return std::string_view(base + nd.b, nd.a);
}

}  // namespace pellox_channel::protocol::json
