# Writes OUT, a C++ source holding the PEM text of IN (the public web root certificates) as one
# raw string. Run at build time: the bundle is a build input, never committed.
file(READ "${IN}" pem)
if(pem STREQUAL "")
  message(FATAL_ERROR "root certificate bundle ${IN} is empty")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} at build time.\n"
  "#include \"transport/roots.hpp\"\n\n"
  "namespace pellox_channel::transport::ws {\n"
  "namespace {\n"
  "constexpr char kRoots[] = R\"pellox_roots(${pem})pellox_roots\";\n"
  "}  // namespace\n"
  "std::string_view builtin_root_certificates() { return {kRoots, sizeof(kRoots) - 1}; }\n"
  "}  // namespace pellox_channel::transport::ws\n")
file(RENAME "${OUT}.tmp" "${OUT}")
