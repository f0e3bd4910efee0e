// Text at the Windows API edge: UTF-16 there, UTF-8 everywhere else. For the platform's Win32
// sources only (and the Windows test helpers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::platform::win32 {

std::wstring widen(std::string_view utf8);
// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view utf16);
// Unpaired surrogates replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);
// A system message as FormatMessage gives it unformatted, made one line of text: its inserts
// ("%1", "%2!d!") taken out with a separator left dangling before a closing mark, its other
// escapes ("%%", "%n") read, blanks and line breaks folded to single blanks.
std::wstring without_inserts(std::wstring_view message);
// Appends one argument to a command line as the C runtime's parser reads it back: quoted when
// it has blanks or quotes, backslashes doubled only before a quote.
void append_quoted(std::wstring& line, std::wstring_view arg);

}  // namespace pellox_connect::platform::win32
