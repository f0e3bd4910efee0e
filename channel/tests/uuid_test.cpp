#include "protocol/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace json = pellox_channel::protocol::json;
using pellox_channel::protocol::read_uuid;
using pellox_channel::protocol::Uuid;
using pellox_channel::protocol::write_uuid;

namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
  const std::vector<std::string> forms = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const auto& f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value()) << f << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes[0], 0x67);
  EXPECT_EQ(Uuid::parse(kCanonical)->bytes[15], 0xc8);
}

TEST(Uuid, FaultDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e5504410b1426f9247bb680e5fe0c8abc", "invalid length: expected length 32 for simple format, found 35"},
      {"67x55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 3"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cZ}", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `Z` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0g8", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 44"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fé0c8", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `é` at 33"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8a}", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const auto& [in, want] : cases) {
    auto u = Uuid::parse(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error(), want) << in;
  }
}

TEST(Uuid, JsonMember) {
  auto doc = json::Document::parse(R"(["{67E55044-10B1-426F-9247-BB680E5FE0C8}", "67e55044-10b1-426f-9247-bb680e5fe0c", 5, null])");
  ASSERT_TRUE(doc.has_value());
  std::vector<json::ValueRef> v(doc->root().items().begin(), doc->root().items().end());
  EXPECT_EQ(read_uuid(v[0])->to_string(), kCanonical);
  EXPECT_EQ(read_uuid(v[1]).error(), "UUID parsing failed: invalid group length in group 4: expected 12, found 11");
  EXPECT_EQ(read_uuid(v[2]).error(), "invalid type: integer `5`, expected a formatted UUID string");
  EXPECT_EQ(read_uuid(v[3]).error(), "invalid type: null, expected a formatted UUID string");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  write_uuid(w, *read_uuid(v[0]));
  write_uuid(w, Uuid{});
  w.end_array();
  EXPECT_EQ(out, std::string("[\"") + kCanonical + "\",\"00000000-0000-0000-0000-000000000000\"]");
}

TEST(Uuid, Version4IsRandomWithVersionAndVariantBits) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(Uuid::v4().is_nil());
}

TEST(Uuid, Version7CarriesTheTimeAndSortsInCreationOrder) {
  auto now_ms = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t before = now_ms();
  std::vector<Uuid> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(Uuid::v7());
  uint64_t after = now_ms();
  uint64_t ts = 0;
  for (int i = 0; i < 6; ++i) ts = ts << 8 | ids.front().bytes[i];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].bytes[6] >> 4, 7);
    EXPECT_EQ(ids[i].bytes[8] >> 6, 2);
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;  // byte order is time order, even within one ms
    }
  }
  EXPECT_EQ(ids.front().to_string()[14], '7');
}

}  // namespace
