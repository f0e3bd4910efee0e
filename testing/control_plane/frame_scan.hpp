// Reads members of a frame's top-level JSON object without building a tree: the control plane
// takes every frame's "type" this way, and benchmarks count a batch's rows. Meant for the
// connector's own well-formed frames; malformed text gives nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellox_testing {

// The text of the top-level member `name` (the first of that name), or nothing.
std::optional<std::string_view> top_member(std::string_view json, std::string_view name);
// A string member's content when it holds no escapes, else nothing.
std::optional<std::string_view> top_string(std::string_view json, std::string_view name);
// The number of elements of an array text, or nothing when it is not one.
std::optional<std::size_t> array_length(std::string_view array);
// The number of elements of the top-level array member `name`, read once (a row batch's rows).
std::optional<std::size_t> top_array_length(std::string_view json, std::string_view name);

}  // namespace pellox_testing
