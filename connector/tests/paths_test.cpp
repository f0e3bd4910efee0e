/*
 * Checks how install, data and release paths are built from environment variables, which names may
 * serve as a release folder, when two versions are the same release, and where the host name comes
 * from. The path functions read the environment on each call, so a test sets or unsets a variable
 * and then compares the exact native string. The path tests are built only off Windows. The
 * release-name and host-name rules run on every system, with the differences kept in a flag or a
 * skipped case.
 */
#include "paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "env_dir.hpp"
#include "platform/platform.hpp"

namespace paths = pellox_connect::paths;
using pellox_testing::ScopedEnv;

namespace {

// The POSIX forms of the folder bases; the Windows forms (drive letters, backslashes, the
// known-folder fallbacks) are tested in platform_windows_test.
#ifndef _WIN32
struct BaseCase {
  // Without a value the variable is unset, which is a different case from being set to an empty
  // string.
  std::optional<std::string> program_files;
  std::string install_root;
  std::string current_exe;
};

TEST(Paths, InstallFolderFollowsProgramFiles) {
  // An unset variable or one that is not UTF-8 gives /opt. Any other value is used as it stands:
  // the empty string gives a relative path, spaces are not trimmed, and a trailing slash is not
  // doubled.
  const BaseCase cases[] = {
      {"/srv/apps", "/srv/apps/PelloxConnect", "/srv/apps/PelloxConnect/current/pellox-connect"},
      {"/srv/apps/", "/srv/apps/PelloxConnect", "/srv/apps/PelloxConnect/current/pellox-connect"},
      {std::nullopt, "/opt/PelloxConnect", "/opt/PelloxConnect/current/pellox-connect"},
      {"/srv/\xff\xfe", "/opt/PelloxConnect", "/opt/PelloxConnect/current/pellox-connect"},  // not UTF-8: unset
      {"", "PelloxConnect", "PelloxConnect/current/pellox-connect"},
      {"apps", "apps/PelloxConnect", "apps/PelloxConnect/current/pellox-connect"},
      {" /srv ", " /srv /PelloxConnect", " /srv /PelloxConnect/current/pellox-connect"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.program_files) {
      env.set("ProgramFiles", *c.program_files);
    } else {
      // The variable may be set on the machine running the test, so the unset case has to remove
      // it explicitly.
      env.unset("ProgramFiles");
    }
    SCOPED_TRACE(c.program_files.value_or("<unset>"));
    EXPECT_EQ(paths::install_root().native(), c.install_root);
    EXPECT_EQ(paths::current_exe().native(), c.current_exe);
  }
}

TEST(Paths, ReleaseDirUnderFallbackBase) {
  ScopedEnv env;
  env.unset("ProgramFiles");
  EXPECT_EQ(paths::release_dir("0.1.31").native(), "/opt/PelloxConnect/releases/0.1.31");
}

TEST(Paths, DataFilesFollowProgramData) {
  ScopedEnv env;
  env.unset("ProgramData");
  EXPECT_EQ(paths::data_root().native(), "/var/lib");
  EXPECT_EQ(paths::config_json().native(), "/var/lib/PelloxConnect/config.json");
  EXPECT_EQ(paths::state_json().native(), "/var/lib/PelloxConnect/state.json");
  EXPECT_EQ(paths::connections_json().native(), "/var/lib/PelloxConnect/connections.json");

  env.set("ProgramData", "/data/");
  // The root is returned exactly as given, with its trailing slash. Joining the next part adds no
  // second one.
  EXPECT_EQ(paths::data_root().native(), "/data/");
  EXPECT_EQ(paths::config_json().native(), "/data/PelloxConnect/config.json");
  // Read afresh on every call.
  env.set("ProgramData", "/other");
  EXPECT_EQ(paths::state_json().native(), "/other/PelloxConnect/state.json");
}

#endif

// One rule on every OS, so that a release folder made on one is a folder on the other: no name
// that Windows would refuse, open as a device or resolve to another folder.
TEST(Paths, ReleaseNamesAreOneFolderOfTheirOwn) {
  // These come close to the refused names. Device numbers run from 1 to 9, so COM10 and LPT0 pass.
  // In nul-1 the device name is only part of the stem, and in 1.0~rc1 the tilde is followed by a
  // letter and not by a digit.
  for (const std::string_view name :
       {"0.1.32", "1..2", ".hidden", "v1.0-rc.1+build.5", " lead", "a~b", "1.0~rc1", "COM10", "LPT0", "console",
        "nul-1", "CONOUT", "CON$", "\xC3\xA4", "0.1.32-RC"}) {
    EXPECT_TRUE(paths::check_release_name(name)) << name;
  }
  // A device name is refused in any case and with any extension, because only the part before the
  // first dot counts, less its trailing spaces, as in NUL .1. The superscript digits ¹ and ³ count
  // as device numbers too. A tilde followed by a number, as in RELEAS~2, has the form of a Windows
  // short name, which could resolve to another folder.
  for (const std::string_view name :
       {"", ".", "..", "0.1.32.", "0.1.32 ", "0.1.32. .", "a/b", "a\\b", "c:x", "a<b", "a>b", "a\"b", "a|b", "a?b",
        "a*b", "v1\n", "v\t1", "v\x1f", "v\x7f", "CON", "con", "Nul", "aux.1", "PRN.tar.gz", "COM1", "com9.x",
        "LPT5", "lpt1.0.1", "NUL .1", "CONIN$", "conout$.2", "COM\xC2\xB9", "lpt\xC2\xB3.1", "01~1.31",
        "RELEAS~2"}) {
    auto r = paths::check_release_name(name);
    ASSERT_FALSE(r) << name;
    // The debug format quotes the name and escapes control characters, so a line break in it does
    // not split the message.
    EXPECT_EQ(r.error(), fmt::format("version {:?} is not usable as a release folder name", name));
  }
  // The length is given because the view would otherwise end at the null byte and hold just v, a
  // usable name.
  EXPECT_FALSE(paths::check_release_name(std::string_view("v\0x", 3)));
}

TEST(Paths, VersionsInAnotherCaseAreOneReleaseOnlyOnWindows) {
  EXPECT_TRUE(paths::same_release("0.1.32", "0.1.32"));
  EXPECT_FALSE(paths::same_release("0.1.32", "0.1.33"));
  // Only case may differ: a trailing dot makes another version on every system.
  EXPECT_FALSE(paths::same_release("0.1.32", "0.1.32."));
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  EXPECT_EQ(paths::same_release("1.0.0-RC1", "1.0.0-rc1"), windows);
  // The two strings are Ä and ä in UTF-8, so folding ASCII letters alone would not match them on
  // Windows.
  EXPECT_EQ(paths::same_release("\xC3\x84", "\xC3\xA4"), windows);  // beyond ASCII too
}

struct HostCase {
  std::optional<std::string> computername;
  std::optional<std::string> hostname;
  std::optional<std::string> expected;  // nothing: the OS's own name
  bool bytes = false;                    // a value that is not UTF-8: only where the environment is bytes
};

TEST(Paths, HostNamePrecedence) {
  // COMPUTERNAME comes first, then HOSTNAME, then the system's own name. An empty COMPUTERNAME is
  // passed over, but an empty HOSTNAME is taken as the answer. A value that is not UTF-8 counts as
  // unset, and spaces are kept.
  const HostCase cases[] = {
      {"DBHOST01", "db-host", "DBHOST01"},
      {"DBHOST01", std::nullopt, "DBHOST01"},
      {"", "db-host", "db-host"},
      {std::nullopt, "", ""},
      {" DBHOST01 ", "x", " DBHOST01 "},
      {"\xff", "db-host", "db-host", true},
      {std::nullopt, std::nullopt, std::nullopt},
      {"\xff", "\xfe", std::nullopt, true},
      {"", std::nullopt, std::nullopt},
  };
  // Uses the same last resort as the expected result, so the test also holds on a machine that
  // reports no name.
  const std::string os_name = pellox_connect::platform::system_host_name().value_or("unknown");
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.bytes) continue;  // the environment is UTF-16 there: such a value cannot be set
#endif
    ScopedEnv env;
    // Both variables are set or unset in every case, so values from the machine running the test
    // cannot decide the result.
    c.computername ? env.set("COMPUTERNAME", *c.computername) : env.unset("COMPUTERNAME");
    c.hostname ? env.set("HOSTNAME", *c.hostname) : env.unset("HOSTNAME");
    SCOPED_TRACE(c.computername.value_or("<unset>") + " / " + c.hostname.value_or("<unset>"));
    EXPECT_EQ(paths::host_name(), c.expected.value_or(os_name));
  }
}

}  // namespace
