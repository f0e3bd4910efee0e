#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cli/dotenv.hpp"
#include "env_dir.hpp"

using pellox_connect::cli::load_dotenv;
using pellox_connect::cli::parse_dotenv;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;

using Defs = std::vector<std::pair<std::string, std::string>>;

TEST(DotEnv, Syntax) {
  EXPECT_EQ(parse_dotenv("A=1\n# comment\n\n  B = two words  \nexport C=3\r\nD=\nE=x # note\nF=a#b\n"),
            (Defs{{"A", "1"}, {"B", "two words"}, {"C", "3"}, {"D", ""}, {"E", "x"}, {"F", "a#b"}}));
  EXPECT_EQ(parse_dotenv("Q='a \"b\" #c'\nR=\"l1\\nl2 \\\"q\\\" \\$HOME\" # x\n"),
            (Defs{{"Q", "a \"b\" #c"}, {"R", "l1\nl2 \"q\" $HOME"}}));
  // Loading stops at the first line that does not parse; what came before stays.
  EXPECT_EQ(parse_dotenv("A=1\nB=2\nnot a definition\nC=3\n"), (Defs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(parse_dotenv("A=1\nB='open\nC=3\n"), (Defs{{"A", "1"}}));
  EXPECT_EQ(parse_dotenv("A=\"bad \\q\"\n"), Defs{});
  EXPECT_EQ(parse_dotenv("1A=x\n"), Defs{});
  EXPECT_EQ(parse_dotenv("A='x' trailing\n"), Defs{});
  // A byte order mark (Windows editors write one) is no part of the first name.
  EXPECT_EQ(parse_dotenv("\xEF\xBB\xBF" "A=1\r\nB=2\n"), (Defs{{"A", "1"}, {"B", "2"}}));
}

TEST(DotEnv, NearestFileWinsAndSetVariablesStay) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(dir.path() / "a" / ".env");  // a folder of that name is passed over
  write_file(dir.path() / ".env", "PELLOX_T_ONE=from-file\nPELLOX_T_TWO=from-file\nbroken line\nPELLOX_T_THREE=x\n");
  ScopedEnv env;
  env.unset("PELLOX_T_ONE");
  env.set("PELLOX_T_TWO", "from-env");
  env.unset("PELLOX_T_THREE");
  load_dotenv(deep);
  EXPECT_STREQ(std::getenv("PELLOX_T_ONE"), "from-file");
  EXPECT_STREQ(std::getenv("PELLOX_T_TWO"), "from-env");
  EXPECT_EQ(std::getenv("PELLOX_T_THREE"), nullptr);

  // A closer file hides the farther one entirely.
  write_file(deep / ".env", "PELLOX_T_THREE=near\n");
  env.unset("PELLOX_T_ONE");
  load_dotenv(deep);
  EXPECT_STREQ(std::getenv("PELLOX_T_THREE"), "near");
  EXPECT_EQ(std::getenv("PELLOX_T_ONE"), nullptr);
}

#ifdef _WIN32
// A `.env` that another account could change steers nothing: it is passed over and the search
// goes on upwards. No `.env` sets the test settings.
TEST(DotEnv, FilesOthersCouldWriteArePassedOver) {
  TempDir dir;
  const auto a = dir.path() / "a";
  std::filesystem::create_directories(a);
  write_file(dir.path() / ".env", "PELLOX_T_URL=trusted\nPELLOX_CONNECT_TEST_TRIAL_MS=1\nPELLOX_T_AFTER=yes\n");
  write_file(a / ".env", "PELLOX_T_URL=everyone\n");
  // Full access for Everyone, beside SYSTEM and Administrators.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  std::wstring file = (a / ".env").native();
  ASSERT_EQ(::SetNamedSecurityInfoW(file.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                    nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
  ScopedEnv env;
  env.unset("PELLOX_T_URL");
  env.unset("PELLOX_T_AFTER");
  env.unset("PELLOX_CONNECT_TEST_TRIAL_MS");
  const auto outcome = load_dotenv(a);
  EXPECT_STREQ(std::getenv("PELLOX_T_URL"), "trusted");
  EXPECT_STREQ(std::getenv("PELLOX_T_AFTER"), "yes");
  EXPECT_EQ(std::getenv("PELLOX_CONNECT_TEST_TRIAL_MS"), nullptr);
  EXPECT_EQ(outcome.loaded, dir.path() / ".env");
  ASSERT_EQ(outcome.passed_over.size(), 1u);
  EXPECT_EQ(outcome.passed_over[0].first, a / ".env");
  EXPECT_EQ(outcome.passed_over[0].second, "writable by Everyone (S-1-1-0)");
}
#else
// A `.env` that another user could have written (a shared or sticky folder) steers nothing: it is
// passed over and the search goes on upwards. No `.env` sets the test settings.
TEST(DotEnv, FilesOthersCouldWriteArePassedOver) {
  TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = a / "b";
  std::filesystem::create_directories(b);
  write_file(dir.path() / ".env", "PELLOX_T_URL=trusted\nPELLOX_CONNECT_TEST_TRIAL_MS=1\nPELLOX_T_AFTER=yes\n");
  write_file(a / ".env", "PELLOX_T_URL=group-or-others\n");
  ::chmod((a / ".env").c_str(), 0666);
  const bool root = ::geteuid() == 0;
  const auto nobody = pellox_testing::nobody();
  if (root && nobody) {
    write_file(b / ".env", "PELLOX_T_URL=another-user\n");
    ASSERT_EQ(::chown((b / ".env").c_str(), nobody->first, nobody->second), 0);
  }
  ScopedEnv env;
  env.unset("PELLOX_T_URL");
  env.unset("PELLOX_T_AFTER");
  env.unset("PELLOX_CONNECT_TEST_TRIAL_MS");
  const auto outcome = load_dotenv(b);
  EXPECT_STREQ(std::getenv("PELLOX_T_URL"), "trusted");
  EXPECT_STREQ(std::getenv("PELLOX_T_AFTER"), "yes");
  EXPECT_EQ(std::getenv("PELLOX_CONNECT_TEST_TRIAL_MS"), nullptr);
  EXPECT_EQ(outcome.loaded, dir.path() / ".env");
  ASSERT_EQ(outcome.passed_over.size(), root && nobody ? 2u : 1u);
  const auto& others = outcome.passed_over.back();
  EXPECT_EQ(others.first, a / ".env");
  EXPECT_EQ(others.second, "writable by others (mode 0666)");
  if (root && nobody) {
    EXPECT_EQ(outcome.passed_over.front().first, b / ".env");
    EXPECT_EQ(outcome.passed_over.front().second,
              "owned by uid " + std::to_string(nobody->first) + ", neither this process's user (uid 0) nor root");
  }
  // Writable by its group only is no better.
  ::chmod((a / ".env").c_str(), 0620);
  env.unset("PELLOX_T_URL");
  const auto group = load_dotenv(a);
  EXPECT_STREQ(std::getenv("PELLOX_T_URL"), "trusted");
  ASSERT_EQ(group.passed_over.size(), 1u);
  EXPECT_EQ(group.passed_over[0].second, "writable by its group (mode 0620)");
}

// A `.env` that is a symbolic link: whoever owns the link picks the file it leads to, so a link
// another user owns is passed over even when its target is one of ours; our own link is followed
// and its target judged as a file.
TEST(DotEnv, LinksAreTrustedOnlyWhenTheirOwnerIs) {
  TempDir dir;
  const auto a = dir.path() / "a";
  std::filesystem::create_directories(a);
  write_file(dir.path() / ".env", "PELLOX_T_URL=parent\n");
  write_file(dir.path() / "ours.env", "PELLOX_T_URL=through-our-link\n");
  std::filesystem::create_symlink(dir.path() / "ours.env", a / ".env");
  ScopedEnv env;
  env.unset("PELLOX_T_URL");
  auto outcome = load_dotenv(a);
  EXPECT_STREQ(std::getenv("PELLOX_T_URL"), "through-our-link");
  EXPECT_EQ(outcome.loaded, a / ".env");

  const auto nobody = pellox_testing::nobody();
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "giving a link to another user needs root";
  ASSERT_EQ(::lchown((a / ".env").c_str(), nobody->first, nobody->second), 0);
  env.unset("PELLOX_T_URL");
  outcome = load_dotenv(a);
  EXPECT_STREQ(std::getenv("PELLOX_T_URL"), "parent");
  EXPECT_EQ(outcome.loaded, dir.path() / ".env");
  ASSERT_EQ(outcome.passed_over.size(), 1u);
  EXPECT_EQ(outcome.passed_over[0].first, a / ".env");
  EXPECT_EQ(outcome.passed_over[0].second, "a symbolic link owned by uid " + std::to_string(nobody->first) +
                                               ", neither this process's user (uid 0) nor root");
}
#endif
