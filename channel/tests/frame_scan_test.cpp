// The control plane's frame scan against a full parse: it reads 64 bytes at a time, so the cases
// put quotes, backslashes and brackets on and across the block edges.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <string>

#include "control_plane/frame_scan.hpp"

namespace {

using pellox_testing::array_length;
using pellox_testing::top_array_length;
using pellox_testing::top_member;
using pellox_testing::top_string;

TEST(FrameScan, CountsArraysAsAParserDoes) {
  const std::string pad(61, 'x');  // puts the next bytes on a block edge
  const std::string cases[] = {
      "[]",
      "[ ]",
      "[1]",
      "[1,2,3]",
      R"([[1,2],[3,[4,5]],{"a":[6,7]}])",
      R"(["a,b","[","]","{}"])",
      R"(["\"",",","\\",",\\\"]"])",
      "[\"" + pad + "\\\"\",1]",    // an escaped quote split from its backslash by the edge
      "[\"" + pad + "x\\\\\",2,3]",  // an escaped backslash ending right at the edge
      "[\"" + pad + "\\\\\\\"],\",4]",
      "[\"" + pad + "xx\",[5,6]]",
      "[\"" + std::string(200, ',') + "\",\"" + std::string(130, ']') + "\"]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_EQ(array_length(text), boost::json::parse(text).as_array().size());
  }
}

TEST(FrameScan, UnclosedOrMalformedGivesNothing) {
  for (std::string text : {"[1,2", R"(["],)", R"([1,"\"])", "{\"rows\":[1,2", "\"rows\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(array_length(text)) << text;
    EXPECT_FALSE(top_array_length(text, "rows"));
  }
}

// Random row batches: rows of cells whose texts are drawn from the bytes that matter to a scan.
TEST(FrameScan, RandomRowBatchesMatchTheParser) {
  std::mt19937 rng(20261217);
  const std::string alphabet = "ab\"\\[]{},: \n\t\xc3\xa9";
  for (int round = 0; round < 300; ++round) {
    boost::json::array rows;
    const int n = static_cast<int>(rng() % 40);
    for (int r = 0; r < n; ++r) {
      boost::json::array row;
      const int cells = 1 + static_cast<int>(rng() % 6);
      for (int c = 0; c < cells; ++c) {
        std::string text;
        const int len = static_cast<int>(rng() % 90);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        if (rng() % 3 == 0) row.push_back(boost::json::object{{"t", "int"}, {"v", static_cast<int64_t>(rng())}});
        else row.push_back(boost::json::object{{"t", "text"}, {"v", text}});
      }
      rows.push_back(std::move(row));
    }
    const std::string rows_text = boost::json::serialize(rows);
    const std::string frame = R"({"type":"report","rows":)" + rows_text + R"(,"job_id":"j)" + std::to_string(round) + "\"}";
    SCOPED_TRACE(frame);
    ASSERT_EQ(top_array_length(frame, "rows"), static_cast<std::size_t>(n));
    ASSERT_EQ(top_member(frame, "rows"), rows_text);
    ASSERT_EQ(top_string(frame, "job_id"), "j" + std::to_string(round));
  }
}

}  // namespace
