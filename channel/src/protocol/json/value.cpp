/*
 * Copies a parsed JSON document into an owned tree of values and answers kind and member lookups
 * on that tree. Objects are plain vectors of pairs, which do not stop a name from appearing twice,
 * so from() merges repeated names while it copies, and find() relies on that when it stops at its
 * first match.
 */
#include <unordered_map>

#include "protocol/json/value.hpp"

namespace pellox_channel::protocol::json {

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
      for (ValueRef e : r.items()) a.push_back(from(e));
      out.v = std::move(a);
      break;
    }
    case Kind::Object: {
      Object o;
      o.reserve(r.size());
      // A repeated name keeps its first position and takes the last value.
      constexpr uint32_t kIndexFrom = 16;
      std::unordered_map<std::string_view, std::size_t> index;
      bool indexed = r.size() > kIndexFrom;
      for (Member m : r.members()) {
        std::size_t at = o.size();
        if (indexed) {
          // emplace leaves an existing entry alone, so it->second is still the first position: if
          // the 20th member repeats the first name, at becomes 0 and the value there is replaced.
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
  // The case numbers are the positions of the alternatives in the variant, so the two must change
  // together.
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

}  // namespace pellox_channel::protocol::json
