// The shared read-mode rule: statement boundaries and tokens under each dialect's quotes and
// comments, the PostgreSQL statement list, and generated batches that hide refused statements in
// literals and comments or leave them live between decorations.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source/postgres/read_only.hpp"
#include "source/sql/read_only.hpp"

namespace sql = pellox_connect::source::sql;
using pellox_connect::source::postgres::refused_in_read_mode;
using sql::Dialect;

namespace {

// A MySQL batch is read for the server it goes to (here a MariaDB 10.11).
const sql::MySqlServer kMariaDb{true, 101106};
// One batch can be read in several ways, depending on server settings the text does not show. The
// server is passed for every dialect, so callers need not treat MySQL apart.
std::vector<sql::Reading> readings_of(Dialect d) { return sql::readings(d, kMariaDb); }
// The first reading in the list. The boundary and token tables below state what this one gives;
// the refusal tests go through all of them.
sql::Reading default_reading(Dialect d) { return readings_of(d).front(); }

// Copies each statement's text into a string of its own, so the result can be compared with a
// plain list and does not depend on the batch staying alive.
std::vector<std::string> texts(std::string_view text, const sql::Reading& reading) {
  std::vector<std::string> out;
  for (const auto& s : sql::split(text, reading)) out.emplace_back(s.text);
  return out;
}

// Test rules for the dialects whose statement lists their drivers own: a statement that starts
// with COMMIT (MySQL), and any COMMIT word in a statement (T-SQL needs no semicolons).
std::optional<std::string> leading_commit(const sql::Statement& s) {
  // This check has to come first: an unsettled statement may have no tokens at all, and front() on
  // an empty list is undefined.
  if (s.unsettled) return "unsettled";
  if (s.tokens.front().is("COMMIT")) return "COMMIT";
  return std::nullopt;
}
std::optional<std::string> any_commit(const sql::Statement& s) {
  // Looks at every token, since "BEGIN TRAN SELECT 1 COMMIT" is a single statement to the splitter
  // and its COMMIT comes last.
  for (const auto& t : s.tokens) {
    if (t.is("COMMIT")) return "COMMIT";
  }
  return std::nullopt;
}

// PostgreSQL gets the driver's real rule, the other two get the small ones above. The labels in
// seeds() must match what the rule chosen here returns.
sql::StatementRule rule_for(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return refused_in_read_mode;
    case Dialect::MySql:
      return leading_commit;
    case Dialect::TSql:
      return any_commit;
  }
  // Each dialect returns from the switch; this keeps the function from running off its end for a
  // value outside the enum.
  return any_commit;
}

}  // namespace

// A statement's text runs from its first token to its last. Comments and blanks around it are
// dropped and those inside it stay: "SELECT 1 -- ;\n; x" gives "SELECT 1", while "SELECT 1 +--
// ;\n2; x" keeps the comment. Pieces with no token are no statements. An open string takes the
// rest of the batch into its statement, whereas an open comment just swallows it.
TEST(SqlLexer, StatementBoundaries) {
  struct Case {
    Dialect dialect;
    std::string sql;
    // The dollar rows turn on what comes before the sign: after a number, as in 1$$;$$, it opens a
    // quote, after a name it belongs to the name, and $1 is a parameter because a tag cannot start
    // with a digit.
    std::vector<std::string> statements;
  } cases[] = {
      {Dialect::Postgres, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {Dialect::Postgres, " ;; SELECT 1;\n ; ", {"SELECT 1"}},
      {Dialect::Postgres, "SELECT 'a;''b'; x", {"SELECT 'a;''b'", "x"}},
      {Dialect::Postgres, "SELECT '\\'; x", {"SELECT '\\'", "x"}},  // standard strings: no escapes
      {Dialect::Postgres, "SELECT E'\\';'; x", {"SELECT E'\\';'", "x"}},
      {Dialect::Postgres, "SELECT e'\\\\'; x", {"SELECT e'\\\\'", "x"}},
      {Dialect::Postgres, "SELECT U&'\\'; x", {"SELECT U&'\\'", "x"}},
      {Dialect::Postgres, "SELECT B'1'; x", {"SELECT B'1'", "x"}},
      {Dialect::Postgres, "SELECT \"a;\"\"b\"; x", {"SELECT \"a;\"\"b\"", "x"}},
      {Dialect::Postgres, "SELECT $$;$$; x", {"SELECT $$;$$", "x"}},
      {Dialect::Postgres, "SELECT $a$ $$; $b$ ;$a$; x", {"SELECT $a$ $$; $b$ ;$a$", "x"}},
      {Dialect::Postgres, "SELECT $1; x", {"SELECT $1", "x"}},
      {Dialect::Postgres, "SELECT 1$$;$$; x", {"SELECT 1$$;$$", "x"}},
      // A dollar sign inside a name is part of it, not a quote.
      {Dialect::Postgres, "SELECT x$$; y; $$", {"SELECT x$$", "y", "$$"}},
      {Dialect::Postgres, "SELECT 1 -- ;\n; x", {"SELECT 1", "x"}},
      {Dialect::Postgres, "SELECT 1 -- ;\r; x", {"SELECT 1", "x"}},
      {Dialect::Postgres, "SELECT 1 +-- ;\n2; x", {"SELECT 1 +-- ;\n2", "x"}},
      {Dialect::Postgres, "SELECT /* /* ; */ ; */ 1; x", {"SELECT /* /* ; */ ; */ 1", "x"}},
      {Dialect::Postgres, "SELECT 'open; x", {"SELECT 'open; x"}},
      {Dialect::Postgres, "SELECT 'a' -- c\n 'b;'; x", {"SELECT 'a' -- c\n 'b;'", "x"}},
      {Dialect::Postgres, "SELECT 'a' 'b;'; x", {"SELECT 'a' 'b;'", "x"}},
      {Dialect::Postgres, "SELECT 1 /* open; x", {"SELECT 1"}},
      {Dialect::MySql, "SELECT 'a\\';b'; x", {"SELECT 'a\\';b'", "x"}},
      {Dialect::MySql, "SELECT \"a\\\";b\"; x", {"SELECT \"a\\\";b\"", "x"}},
      {Dialect::MySql, "SELECT `a;``b`; x", {"SELECT `a;``b`", "x"}},
      {Dialect::MySql, "SELECT 1 # ;\n; x", {"SELECT 1", "x"}},
      {Dialect::MySql, "SELECT 1 -- ;\n; x", {"SELECT 1", "x"}},
      {Dialect::MySql, "SELECT 5--1; x", {"SELECT 5--1", "x"}},  // no space: two minus signs
      {Dialect::MySql, "SELECT /* /* ; */ 1; x", {"SELECT /* /* ; */ 1", "x"}},  // not nested
      {Dialect::MySql, "SELECT $$; x", {"SELECT $$", "x"}},
      {Dialect::MySql, "/*!40101 SET a=1; COMMIT */; x", {"SET a=1", "COMMIT", "x"}},  // code, not a comment
      {Dialect::MySql, "/*M!100100 COMMIT*/", {"COMMIT"}},
      {Dialect::TSql, "SELECT [a;]]b]; x", {"SELECT [a;]]b]", "x"}},
      {Dialect::TSql, "SELECT N'a;''b'; x", {"SELECT N'a;''b'", "x"}},
      {Dialect::TSql, "SELECT \"a;\"; x", {"SELECT \"a;\"", "x"}},
      {Dialect::TSql, "SELECT 1 /* /* */ ; */; x", {"SELECT 1", "x"}},
      {Dialect::TSql, "SELECT '\\'; x", {"SELECT '\\'", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(c.sql, default_reading(c.dialect)), c.statements) << c.sql;
  }
}

// A token has a raw text and a value to compare with. The value of a word is in upper case, with
// only ASCII letters changed, so an accented letter stays as it was. The value of a string or
// quoted name has its quotes removed, doubled quotes made single and the dialect's escapes
// applied. Numbers and parameters are kept as written.
TEST(SqlLexer, TokenValues) {
  struct Case {
    Dialect dialect;
    std::string sql;
    sql::TokenKind kind;
    std::string value;
  } cases[] = {
      {Dialect::Postgres, "commit", sql::TokenKind::Word, "COMMIT"},
      {Dialect::Postgres, "'it''s'", sql::TokenKind::String, "it's"},
      {Dialect::Postgres, "E'a\\nb\\'c'", sql::TokenKind::String, "a\nb'c"},
      {Dialect::Postgres, "$x$a'b$x$", sql::TokenKind::String, "a'b"},
      {Dialect::Postgres, "\"Odd\"\"Name\"", sql::TokenKind::QuotedName, "Odd\"Name"},
      {Dialect::Postgres, "$12", sql::TokenKind::Parameter, "$12"},
      {Dialect::Postgres, "'a'\n  -- c\n'b'", sql::TokenKind::String, "ab"},
      {Dialect::MySql, "'COMM\\IT'", sql::TokenKind::String, "COMMIT"},
      {Dialect::MySql, "\"a\"\"b\\n\"", sql::TokenKind::String, "a\"b\n"},
      {Dialect::MySql, "`a``b`", sql::TokenKind::QuotedName, "a`b"},
      {Dialect::MySql, "1st_table", sql::TokenKind::Word, "1ST_TABLE"},
      {Dialect::MySql, "?", sql::TokenKind::Parameter, "?"},
      {Dialect::TSql, "[a]]b]", sql::TokenKind::QuotedName, "a]b"},
      {Dialect::TSql, "@@TranCount", sql::TokenKind::Word, "@@TRANCOUNT"},
      {Dialect::TSql, "#temp", sql::TokenKind::Word, "#TEMP"},
      {Dialect::TSql, "0x1aF", sql::TokenKind::Number, "0x1aF"},
      {Dialect::TSql, "0x", sql::TokenKind::Number, "0x"},
      {Dialect::TSql, "$", sql::TokenKind::Number, "$"},
      {Dialect::TSql, "$12.50", sql::TokenKind::Number, "$12.50"},
      {Dialect::TSql, "\u20ac.5", sql::TokenKind::Number, "\u20ac.5"},
      {Dialect::TSql, "1e", sql::TokenKind::Number, "1e"},
      {Dialect::TSql, "2.5E-", sql::TokenKind::Number, "2.5E-"},
      {Dialect::TSql, "a$b", sql::TokenKind::Word, "A$B"},
      {Dialect::TSql, "caf\u00e9", sql::TokenKind::Word, "CAF\u00e9"},
  };
  for (const auto& c : cases) {
    auto statements = sql::split(c.sql, default_reading(c.dialect));
    // Each input must be exactly one token of one statement; the index below depends on it.
    ASSERT_EQ(statements.size(), 1u) << c.sql;
    ASSERT_EQ(statements[0].tokens.size(), 1u) << c.sql;
    const auto& t = statements[0].tokens[0];
    EXPECT_EQ(t.kind, c.kind) << c.sql;
    EXPECT_EQ(t.value, c.value) << c.sql;
    // The raw text is the whole input even when the value differs. For the two strings joined
    // across a line break it covers both parts and the comment between them, while the value is
    // just "ab".
    EXPECT_EQ(t.text, c.sql);
  }
}

// A T-SQL constant ends where SQL Server ends it, and the word after it stands on its own.
TEST(SqlLexer, TSqlConstantsEndWhereTheServerEndsThem) {
  // A hex constant takes every hex digit that follows, so 0x1ACOMMIT splits into 0x1AC and OMMIT
  // and holds no COMMIT, while in 0x1ROLLBACK the R ends the constant at once. A currency sign is
  // a constant even without digits, and so is a number whose exponent has none, which leaves the
  // word after either of them live.
  const struct {
    std::string sql;
    std::vector<std::string> tokens;
  } cases[] = {
      {"0x1ROLLBACK", {"0x1", "ROLLBACK"}},
      {"0x1ACOMMIT", {"0x1AC", "OMMIT"}},
      {"$1ROLLBACK", {"$1", "ROLLBACK"}},
      {"$COMMIT", {"$", "COMMIT"}},
      {"\u00a3\u00a5COMMIT", {"\u00a3", "\u00a5", "COMMIT"}},
      {"x\u20acCOMMIT", {"x", "\u20ac", "COMMIT"}},
      {"1eROLLBACK", {"1e", "ROLLBACK"}},
      {"1e+COMMIT", {"1e+", "COMMIT"}},
      {"1e5x", {"1e5", "x"}},
      {"1COMMIT", {"1", "COMMIT"}},
  };
  for (const auto& c : cases) {
    auto statements = sql::split(c.sql, default_reading(Dialect::TSql));
    ASSERT_EQ(statements.size(), 1u) << c.sql;
    std::vector<std::string> tokens;
    // Compares the raw text, not the value, to show where each token starts and ends.
    for (const auto& t : statements[0].tokens) tokens.emplace_back(t.text);
    EXPECT_EQ(tokens, c.tokens) << c.sql;
  }
}

// The label is a fixed spelling and not the batch's own: set local "Transaction_Read_Only" is
// reported as SET transaction_read_only. Only the leading words decide, so a common table
// expression called begin is allowed, and so is a COMMIT inside a DO body, which is a string to
// the lexer.
TEST(SqlReadOnly, PostgresStatementList) {
  struct Case {
    std::string sql;
    // The number counts from 1 and skips empty pieces and comments, so the COMMIT in "SELECT
    // 1;\n-- x\nCOMMIT" is statement 2. An empty optional means that no reading refuses the batch.
    std::optional<sql::Refusal> refused;
  } cases[] = {
      {"COMMIT", sql::Refusal{1, "COMMIT"}},
      {"select 1; commit", sql::Refusal{2, "COMMIT"}},
      {"END", sql::Refusal{1, "END"}},
      {"ABORT", sql::Refusal{1, "ABORT"}},
      {"ROLLBACK TO SAVEPOINT s", sql::Refusal{1, "ROLLBACK"}},
      {"COMMIT PREPARED 'x'", sql::Refusal{1, "COMMIT"}},
      {"BEGIN READ WRITE", sql::Refusal{1, "BEGIN"}},
      {"START TRANSACTION READ WRITE", sql::Refusal{1, "START"}},
      {"SAVEPOINT s", sql::Refusal{1, "SAVEPOINT"}},
      {"RELEASE s", sql::Refusal{1, "RELEASE"}},
      {"PREPARE TRANSACTION 'x'", sql::Refusal{1, "PREPARE TRANSACTION"}},
      {"SET transaction_read_only = off", sql::Refusal{1, "SET transaction_read_only"}},
      {"SET SESSION default_transaction_read_only TO off", sql::Refusal{1, "SET default_transaction_read_only"}},
      {"set local \"Transaction_Read_Only\" = off", sql::Refusal{1, "SET transaction_read_only"}},
      {"SET TRANSACTION READ WRITE", sql::Refusal{1, "SET TRANSACTION"}},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", sql::Refusal{1, "SET SESSION CHARACTERISTICS"}},
      {"SET transaction_isolation = 'serializable'", sql::Refusal{1, "SET transaction_isolation"}},
      {"RESET ALL", sql::Refusal{1, "RESET ALL"}},
      {"RESET default_transaction_read_only", sql::Refusal{1, "RESET default_transaction_read_only"}},
      {"/* c */ COMMIT", sql::Refusal{1, "COMMIT"}},
      {"SELECT 1;\n-- x\nCOMMIT", sql::Refusal{2, "COMMIT"}},
      {"SELECT x$$; COMMIT; $$", sql::Refusal{2, "COMMIT"}},
      // With standard_conforming_strings off (which the batch itself may set), '\'' ends after
      // the backslash pair and the COMMIT is live: every reading counts.
      {"SET standard_conforming_strings = off; SELECT '\\'' ; COMMIT; --'", sql::Refusal{3, "COMMIT"}},
      // A string goes on after a line break in the next segment, read like the first: an E''
      // string's escapes go on, a plain one's do not.
      {"SELECT E'a'\n'\\'' ; COMMIT; --'", sql::Refusal{2, "COMMIT"}},
      {"SELECT '\\' , E'a'\n'\\'' ; COMMIT; --'", sql::Refusal{2, "COMMIT"}},
      {"SELECT E'a' -- c\n'\\'; COMMIT; --'", std::nullopt},
      {"SELECT E'a'\r\n  \n'\\'; COMMIT; --'", std::nullopt},
      {"SELECT 'COMMIT'", std::nullopt},
      {"SELECT 1 -- ; COMMIT", std::nullopt},
      {"SELECT $$; COMMIT$$", std::nullopt},
      {"SELECT $t$ ; COMMIT; $t$", std::nullopt},
      {"SELECT \"commit\" FROM t", std::nullopt},
      {"/* ; COMMIT; */ SELECT 1", std::nullopt},
      {"SELECT 1 /* /* */ ; COMMIT */", std::nullopt},
      {"SELECT E'\\'; COMMIT; --'", std::nullopt},
      {"SET statement_timeout = 0; SET search_path = public", std::nullopt},
      {"SET SESSION AUTHORIZATION DEFAULT", std::nullopt},
      {"SHOW transaction_read_only", std::nullopt},
      {"SELECT set_config('transaction_read_only', 'off', true)", std::nullopt},  // the server refuses it
      {"DO $$BEGIN COMMIT; END$$", std::nullopt},                                  // likewise
      {"WITH begin AS (SELECT 1) SELECT * FROM begin", std::nullopt},
      {"SET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Given a dialect and no list of readings, as here, the search still covers more than the
    // default one. In the standard_conforming_strings row the default reading takes '' after the
    // backslash as a doubled quote, so the string runs to the last quote and hides the COMMIT;
    // only the reading with escapes finds it as statement 3.
    EXPECT_EQ(sql::find_refused(c.sql, Dialect::Postgres, refused_in_read_mode), c.refused) << c.sql;
  }
}

// A batch is refused as soon as one reading finds a refused statement. In SELECT '\'; COMMIT; -- '
// the reading with escapes sees one long string, but without them the string is a lone backslash
// and the COMMIT is live, so the batch is refused.
TEST(SqlReadOnly, OtherDialectsUseEveryReading) {
  struct Case {
    Dialect dialect;
    std::string sql;
    // Only whether the batch is refused is compared. In the first carriage return row the quote
    // falls inside the comment if just \n ends it, which leaves COMMIT live. In the second the
    // comment ends at \n under both readings, and the COMMIT stays in the string.
    bool refused;
  } cases[] = {
      // Under NO_BACKSLASH_ESCAPES the string ends after the backslash.
      {Dialect::MySql, "SELECT '\\'; COMMIT; -- '", true},
      {Dialect::MySql, "SELECT 'a\\'; COMMIT; -- ''", true},
      // Under ANSI_QUOTES "" is a name, and a backslash does not escape its quote.
      {Dialect::MySql, "SELECT \"\\\"; COMMIT; -- \"", true},
      {Dialect::MySql, "SELECT 'COMMIT'; SELECT \"COMMIT\"; SELECT `COMMIT`", false},
      {Dialect::MySql, "SELECT 1 --\tx'\n; COMMIT; -- '", true},
      {Dialect::MySql, "/*!50000 COMMIT */", true},
      {Dialect::MySql, "/* COMMIT */ SELECT 1 # COMMIT", false},
      // Whether a carriage return ends a line comment is not assumed either way.
      {Dialect::TSql, "SELECT 1 -- x\r'\nCOMMIT --'", true},
      {Dialect::TSql, "SELECT 1 -- x\n'\rCOMMIT --'", false},
      {Dialect::TSql, "BEGIN TRAN SELECT 1 COMMIT", true},
      {Dialect::TSql, "SELECT [COMMIT], 'COMMIT', \"COMMIT\" /* COMMIT */ -- COMMIT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::find_refused(c.sql, readings_of(c.dialect), rule_for(c.dialect)).has_value(), c.refused) << c.sql;
  }
}

// The message gives the statement's position and its label, here `BEGIN` and not the whole BEGIN
// READ WRITE. A batch with nothing to refuse gives no message at all, not an empty one.
TEST(SqlReadOnly, RefusalText) {
  EXPECT_EQ(sql::read_mode_refusal("SELECT 1; BEGIN READ WRITE", Dialect::Postgres, refused_in_read_mode),
            "read-mode query refused: statement 2 (`BEGIN`) would end, nest or change the read-only transaction the "
            "batch runs in; send it in write mode");
  EXPECT_EQ(sql::read_mode_refusal("SELECT 'BEGIN'", Dialect::Postgres, refused_in_read_mode), std::nullopt);
}

namespace {

// One generated batch: statements joined with semicolons and decorations, with the number and
// label of the first live refused statement when there is one.
struct Generated {
  std::string sql;
  // Stays empty when each refused statement in the batch is hidden, or when there is none; the
  // batch must then pass.
  std::optional<sql::Refusal> expected;
};

// The search goes on behind the inserted text, so a replacement that contains what it replaces
// still ends: in a'b the quote at 1 becomes two, and the next search starts at 3. The text
// searched for must not be empty, as it would match at every position without end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Ways to carry text where no reading of the dialect sees statements in it.
std::vector<std::string> hidden_forms(Dialect d, const std::string& x) {
  // Doubling both characters keeps the string closed in either reading: a doubled backslash is one
  // escaped backslash or two plain ones, and a doubled quote is a quote in both.
  const std::string doubled_single = replace_all(replace_all(x, "\\", "\\\\"), "'", "''");
  // Backslashes are left alone, because this form is used only for PostgreSQL and T-SQL, where
  // they mean nothing between double quotes.
  const std::string doubled_double = replace_all(x, "\"", "\"\"");
  std::vector<std::string> out = {
      "SELECT '" + doubled_single + "'",
      "SELECT 1 /* " + replace_all(x, "*/", "* /") + " */",
      "SELECT 1 -- " + x + "\n",
      "/* " + replace_all(x, "*/", "* /") + " */ SELECT 2",
  };
  switch (d) {
    case Dialect::Postgres:
      // Nothing can be escaped inside a dollar quote, so this form holds only as long as no
      // refused seed contains $q$.
      out.push_back("SELECT $q$" + x + "$q$");
      out.push_back("SELECT E'" + doubled_single + "'");
      out.push_back("SELECT \"" + doubled_double + "\" FROM t");
      out.push_back("SELECT 1 /* /* */ " + replace_all(x, "*/", "* /") + " */");
      break;
    case Dialect::MySql:
      out.push_back("SELECT `" + replace_all(x, "`", "``") + "`");
      out.push_back("SELECT 1 # " + x + "\n");
      break;
    case Dialect::TSql:
      out.push_back("SELECT N'" + replace_all(x, "'", "''") + "'");
      out.push_back("SELECT [" + replace_all(x, "]", "]]") + "]");
      out.push_back("SELECT \"" + doubled_double + "\"");
      break;
  }
  return out;
}

// Raw material for generate(). An allowed entry must be exactly one statement, however many
// semicolons it has inside quotes, because it adds one to the statement number.
struct Seeds {
  std::vector<std::pair<std::string, std::string>> refused;  // statement, label
  std::vector<std::string> allowed;
};

Seeds seeds(Dialect d) {
  switch (d) {
    case Dialect::Postgres:
      return {{{"COMMIT", "COMMIT"},
               {"BEGIN READ WRITE", "BEGIN"},
               {"START TRANSACTION READ WRITE", "START"},
               {"SET transaction_read_only = off", "SET transaction_read_only"},
               {"SET default_transaction_read_only = off", "SET default_transaction_read_only"},
               {"SET TRANSACTION READ WRITE", "SET TRANSACTION"},
               {"ROLLBACK", "ROLLBACK"},
               {"SAVEPOINT s1", "SAVEPOINT"}},
              {"SELECT 1", "SELECT id, name FROM composite_pk WHERE tenant_id = 1", "DELETE FROM no_pk",
               "DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; INSERT INTO no_pk VALUES (9, now(), 'x'); END$$",
               "SET statement_timeout = 0", "SELECT pg_sleep(0)", "SELECT 'a;b', $t$;$t$"}};
    case Dialect::MySql:
      return {{{"COMMIT", "COMMIT"}, {"COMMIT WORK", "COMMIT"}},
              {"SELECT 1", "SELECT `id` FROM t WHERE s = 'x'", "SET autocommit = 0", "SELECT \"a;b\""}};
    case Dialect::TSql:
      return {{{"COMMIT", "COMMIT"}, {"BEGIN TRAN; COMMIT TRAN", "COMMIT"}},
              {"SELECT 1", "SELECT [id] FROM dbo.t WHERE s = N'x'", "SET NOCOUNT ON"}};
  }
  return {};
}

std::string random_case(std::string s, std::mt19937& rng) {
  // Only lowers letters, about half of them. A number is drawn for every character, letter or not,
  // so the draws used up depend on the length of the text alone.
  for (char& c : s) {
    if (rng() % 2 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Generated generate(Dialect d, std::mt19937& rng) {
  const Seeds s = seeds(d);
  // The gaps that are line comments end in a line break; without it they would swallow the
  // statement or semicolon that follows.
  const std::vector<std::string> gaps = {" ", "\n", "\t", "  /* gap */ ", " -- gap\n", d == Dialect::MySql ? " # gap\n" : " "};
  // Returns a reference into the container, which must not be empty, since the remainder would
  // divide by zero. With a temporary list, as for the hidden forms, the element has to be copied
  // within the same expression.
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  Generated g;
  const int count = 1 + static_cast<int>(rng() % 6);
  // Counts the statements written so far the way the splitter numbers them, so that the expected
  // refusal can name its position.
  std::size_t number = 0;
  for (int i = 0; i < count; ++i) {
    if (rng() % 4 == 0) g.sql += pick(gaps) + ";";  // an empty statement counts for nothing
    std::string statement;
    switch (rng() % 3) {
      case 0: {  // live refused
        const auto& [text, label] = pick(s.refused);
        statement = random_case(text, rng);
        // For the T-SQL seed with two statements the refused one is the second. If two statements
        // precede it, BEGIN TRAN is 3 and COMMIT TRAN is 4: number becomes 3, the refusal is put
        // at 4, and the next line but one moves number to 4 as well.
        ++number;
        // T-SQL's test rule refuses the second statement of "BEGIN TRAN; COMMIT TRAN".
        const std::size_t at = d == Dialect::TSql && text.find(';') != std::string::npos ? number + 1 : number;
        if (text.find(';') != std::string::npos) ++number;
        // Only the first live refusal is kept, as that is the one the search reports.
        if (!g.expected) g.expected = sql::Refusal{at, label};
        break;
      }
      case 1:
        statement = pick(s.allowed);
        ++number;
        break;
      default: {
        // A refused statement, with others around it, where no reading sees it.
        const auto& [text, label] = pick(s.refused);
        // The semicolons around the refused text matter: if a reading wrongly left the quote or
        // comment, the text would stand as a statement of its own and be refused.
        statement = pick(hidden_forms(d, "x; " + text + "; y"));
        // One step even when the hidden text holds two statements, because the whole form is one
        // statement.
        ++number;
        break;
      }
    }
    g.sql += pick(gaps) + statement + pick(gaps) + ";";
  }
  return g;
}

}  // namespace

TEST(SqlReadOnly, GeneratedBatches) {
  // The fixed seed gives the same numbers on each run, so a batch that fails can be produced
  // again.
  std::mt19937 rng(20240611);
  for (Dialect d : {Dialect::Postgres, Dialect::MySql, Dialect::TSql}) {
    for (int i = 0; i < 1000; ++i) {
      auto g = generate(d, rng);
      auto got = sql::find_refused(g.sql, readings_of(d), rule_for(d));
      // Has to stop the test on a mismatch, since got is dereferenced below whenever a refusal is
      // expected. The message prints the dialect's number and the batch.
      ASSERT_EQ(got.has_value(), g.expected.has_value()) << static_cast<int>(d) << ": " << g.sql;
      if (g.expected) {
        EXPECT_EQ(got->label, g.expected->label) << g.sql;
        EXPECT_EQ(got->statement, g.expected->statement) << g.sql;
      }
    }
  }
}

// Arbitrary text of the characters that open and close quotes and comments: every reading
// ends, and every statement and token lies inside the text, in order.
TEST(SqlLexer, HostileTextStaysInBounds) {
  std::mt19937 rng(7);
  const std::string alphabet = "'\"`[]$;-/*#!\\\r\nEeUu&M0a_ 0000099999";
  for (Dialect d : {Dialect::Postgres, Dialect::MySql, Dialect::TSql}) {
    for (int i = 0; i < 3000; ++i) {
      // Lengths run from 0 to 39, so the empty text is covered too.
      std::string text(rng() % 40, ' ');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      std::vector<sql::Reading> all = sql::readings(d);
      // MySQL text is read with no server given and also for two different ones, because the
      // readings can depend on the server the batch goes to.
      if (d == Dialect::MySql) {
        for (auto server : {kMariaDb, sql::MySqlServer{false, 80036}}) {
          for (const auto& r : sql::readings(d, server)) all.push_back(r);
        }
      }
      for (const auto& reading : all) {
        // The end of the last token seen, carried across statements and reset for each reading.
        // Tokens may therefore touch but never overlap or go backwards, even from one statement to
        // the next.
        const char* previous = text.data();
        for (const auto& s : sql::split(text, reading)) {
          // A statement may lack tokens only if it is unsettled; code that takes the first token
          // relies on this.
          ASSERT_TRUE(!s.tokens.empty() || s.unsettled) << text;
          if (s.unsettled) {
            // Compares addresses, not contents: the comment and the token texts have to be views
            // into the batch itself, and a copy with the same characters would not pass.
            ASSERT_GE(s.unsettled->comment.data(), text.data()) << text;
            ASSERT_LE(s.unsettled->comment.data() + s.unsettled->comment.size(), text.data() + text.size()) << text;
          }
          for (const auto& t : s.tokens) {
            ASSERT_FALSE(t.text.empty()) << text;
            ASSERT_GE(t.text.data(), previous) << text;
            ASSERT_LE(t.text.data() + t.text.size(), text.data() + text.size()) << text;
            previous = t.text.data() + t.text.size();
          }
        }
      }
    }
  }
}
