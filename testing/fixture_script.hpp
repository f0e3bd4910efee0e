// Running a fixture script (scripts/pg-fixture, scripts/mysql-fixture) and reading the
// "export NAME=value" lines it prints.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellox_testing {

// scripts/<name> of this checkout.
std::filesystem::path fixture_script(std::string_view name);
// Runs the command and returns its standard output; throws when it fails.
std::string run_capture(const std::string& command);
// The value of "export NAME=value" in the text, or empty.
std::string export_value(const std::string& text, std::string_view name);

}  // namespace pellox_testing
