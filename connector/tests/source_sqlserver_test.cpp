// The SQL Server driver's pure rules: the server key and the connection string, quoting, land
// types and cursor classes, cursor literals, catalogue lengths, cells with their exact date and
// time texts, and the page statements of the incremental reader.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "runtime/log.hpp"
#include "source/sqlserver/browser.hpp"
#include "source/sqlserver/connection.hpp"
#include "source/sqlserver/dsn.hpp"
#include "source/sqlserver/planning.hpp"
#include "source/sqlserver/readers.hpp"
#include "source/sqlserver/types.hpp"
#include "tds/tds_server.hpp"

namespace protocol = pellox_channel::protocol;
namespace mssql = pellox_connect::source::sqlserver;
namespace plog = pellox_channel::log;
using mssql::ServerAddress;
using mssql::Value;
using protocol::Cell;

namespace {

// parse_server has a reading of its own, apart from read_dsn: the first server key wins, pieces
// split at each semicolon even inside quotes, and a port that does not parse comes back as no port
// instead of an error.
TEST(SqlServerDsn, ServerKey) {
  struct Case {
    std::string dsn;
    ServerAddress want;
  };
  // Some rows pin easily lost details. "Data source" counts as the server key in any case, but
  // only a lower-case "tcp:" prefix is stripped, so "TCP:h" stays whole. A blank before the comma
  // stays in the host ("db2 "). A piece without "=" is skipped and a value runs from the first
  // "=", which gives "h=x". The first backslash ends the host, so "h\a\b" has the instance "a\b".
  // Ports take a plus sign, while -1, 65536 and "15x" yield none.
  const Case cases[] = {
      {"Server=db1;User Id=u", {"db1", std::nullopt, std::nullopt}},
      {"  DATA SOURCE  =  tcp:db2 , 1450 ;", {"db2 ", std::nullopt, 1450}},
      {"server=(local)\\SQLEXPRESS", {"localhost", "SQLEXPRESS", std::nullopt}},
      {"server=h\\inst,1500", {"h", "inst", 1500}},
      {"server=h\\inst,15x", {"h", "inst", std::nullopt}},
      {"Server=first;SERVER=second", {"first", std::nullopt, std::nullopt}},
      {"server=TCP:h", {"TCP:h", std::nullopt, std::nullopt}},
      {"server;server=h=x", {"h=x", std::nullopt, std::nullopt}},
      {"Password='a;server=evil';server=h", {"evil'", std::nullopt, std::nullopt}},
      {"User Id=u", {"", std::nullopt, std::nullopt}},
      {"server=h,+99", {"h", std::nullopt, 99}},
      {"server=h,", {"h", std::nullopt, std::nullopt}},
      {"server=h,-1", {"h", std::nullopt, std::nullopt}},
      {"server=h,65536", {"h", std::nullopt, std::nullopt}},
      {"server=h\\", {"h", "", std::nullopt}},
      {"server=h\\a\\b", {"h", "a\\b", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql::parse_server(c.dsn), c.want) << c.dsn;
  // Both occurrences are replaced, not just the first, and the match is case-sensitive.
  EXPECT_EQ(mssql::localhost_alias("(local).(local)"), "localhost.localhost");
  EXPECT_EQ(mssql::localhost_alias("(LOCAL)"), "(LOCAL)");
}

TEST(SqlServerDsn, BrowserNoteOnlyForAnInstanceWithoutPort) {
  // The note shows the host after aliasing, so "(local)" appears as localhost. An explicit port,
  // as in the next check, makes the lookup needless and the note is absent.
  EXPECT_EQ(mssql::browser_lookup_note("server=(local)\\SALES"),
            "instance 'SALES' on 'localhost' -> resolving TCP port via SQL Browser (UDP 1434)");
  EXPECT_EQ(mssql::browser_lookup_note("server=h\\SALES,1433"), std::nullopt);
  EXPECT_EQ(mssql::browser_lookup_note("user id=x"), std::nullopt);
}

TEST(SqlServerDsn, ClientSettings) {
  // This reader honours quotes: the semicolon inside the single quotes belongs to the password,
  // the doubled quote stands for one, and so 'p;w''d' reads as p;w'd. The "=" inside the double
  // quotes likewise stays in the application name. Short and long key names reach the same
  // setting, and an unknown key is ignored.
  auto s = mssql::read_dsn(
      "Data Source=h;UID=u;PWD='p;w''d';Initial Catalog=shop;ApplicationName=\"a=b\";Encrypt=YES;"
      "TrustServerCertificateCA=/ca.pem;ApplicationIntent=ReadOnly;Unknown Key=1");
  // The checks below dereference the result, so a failed parse has to end the test here with its
  // message.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->server, "h");
  EXPECT_EQ(s->user, "u");
  EXPECT_EQ(s->password, "p;w'd");
  EXPECT_EQ(s->database, "shop");
  EXPECT_EQ(s->application_name, "a=b");
  EXPECT_EQ(s->encryption, mssql::Encryption::Required);
  EXPECT_EQ(s->trust_ca_file, "/ca.pem");
  EXPECT_TRUE(s->read_only_intent);

  // The encrypt key has three outcomes: YES above demands encryption, "no" still encrypts the
  // login, and only DANGER_PLAINTEXT turns it off altogether.
  EXPECT_EQ(mssql::read_dsn("encrypt=DANGER_PLAINTEXT")->encryption, mssql::Encryption::Off);
  EXPECT_EQ(mssql::read_dsn("encrypt=no")->encryption, mssql::Encryption::LoginOnly);
  EXPECT_TRUE(mssql::read_dsn("Integrated Security=SSPI")->integrated);
  EXPECT_TRUE(mssql::read_dsn("integratedsecurity=true")->integrated);
  // The value is compared with its case: "ReadOnly" above sets the intent, "readonly" leaves it
  // unset without an error.
  EXPECT_FALSE(mssql::read_dsn("ApplicationIntent=readonly")->read_only_intent);
  // A boolean that is not understood fails the whole string rather than counting as false; "1" is
  // not among the accepted spellings.
  EXPECT_EQ(mssql::read_dsn("TrustServerCertificate=1").error(), "Connection string: Not a valid boolean");
  // Trusting any certificate and naming a CA to check against contradict each other, so the pair
  // is refused. With the flag false there is no conflict and the CA path may stand.
  EXPECT_FALSE(mssql::read_dsn("TrustServerCertificate=true;TrustServerCertificateCA=x"));
  EXPECT_TRUE(mssql::read_dsn("TrustServerCertificate=false;TrustServerCertificateCA=x"));
}

// Strings an operator or a pushed configuration may hold: quotes, semicolons and braces inside
// values, keys given twice, and control characters where the client's configuration file would
// take them for settings of its own.
TEST(SqlServerDsn, HostileStrings) {
  // Password and pwd are one setting, as are User ID and uid, so the last piece wins across the
  // different spellings too. In 'x=''y''' the outer quotes go and each doubled quote becomes one,
  // leaving x='y'.
  auto s = mssql::read_dsn("Server=first;SERVER=last;Password=\"a;b\";pwd='x=''y''';User ID=u;uid=v");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->server, "last");  // the client reads the last piece of a key, the connector's reading the first
  EXPECT_EQ(mssql::parse_server("Server=first;SERVER=last").host, "first");
  EXPECT_EQ(s->password, "x='y'");
  EXPECT_EQ(s->user, "v");
  // Braces quote nothing here: the ";" ends the value and the rest is a piece without "=", whose
  // text (a password's tail) stays out of the error.
  auto braces = mssql::read_dsn("Server=h;Password={se;cret}");
  ASSERT_FALSE(braces);
  // Pieces are counted from 1: "Server=h", "Password={se", then "cret}". The position is enough to
  // find the mistake without printing any of the text.
  EXPECT_EQ(braces.error(), "Connection string: piece 3 has no '=' (pieces are key=value, separated by ';')");
  EXPECT_EQ(mssql::read_dsn("Server=h;Password={secret}")->password, "{secret}");
  // The cases cover a bare newline, a newline in single quotes, a carriage return in double
  // quotes, and DEL. Quoting does not exempt a control character, because the value is checked
  // after the quotes are removed.
  for (const char* dsn : {"Server=h\n[global]\n\tdump file = /tmp/x", "Server='h\nencryption = off'", "Server=\"h\rx\"",
                          "Server=h\x7f"}) {
    auto r = mssql::read_dsn(dsn);
    ASSERT_FALSE(r) << dsn;
    EXPECT_EQ(r.error(), "Connection string: the server name contains a control character") << dsn;
  }
  // The CA path also ends up as a line of the FreeTDS section, so it falls under the same rule as
  // the server name. The message names the setting and leaves out its value.
  auto ca = mssql::read_dsn("Server=h;TrustServerCertificateCA='/ca.pem\n\tcheck certificate hostname = no'");
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error(), "Connection string: the TrustServerCertificateCA path contains a control character");
  // Blanks around a value are the string's, not the value's.
  EXPECT_EQ(mssql::read_dsn("Server=  h \t\n;")->server, "h");
}

// The DSN's password is masked where the DSN, or its password piece, is shown; the same
// characters in a server's own message are that message's.
TEST(SqlServerDsn, PasswordsAreMaskedWhereTheDsnIsShown) {
  // The second password is quoted, holds a semicolon and has blanks around its "=", so a mask that
  // split at semicolons would leave part of it readable.
  const std::string dsn = "server=h;Password=hunter2;pwd = 'q;r'";
  // The whole value goes, quotes included, and always becomes eight asterisks, so the length of
  // the password does not show. Masking works both for the full DSN and for a password piece
  // quoted alone.
  EXPECT_EQ(mssql::mask_dsn_secrets("bad 'server=h;Password=hunter2;pwd = 'q;r'' and Password=hunter2, pwd = 'q;r'", dsn),
            "bad 'server=h;Password=********;pwd = ********' and Password=********, pwd = ********");
  EXPECT_EQ(mssql::mask_dsn_secrets("bad hunter2 and q;r", dsn), "bad hunter2 and q;r");
  // With the password "x", replacing the bare characters would turn "exist" into "e********ist".
  // Matching the key together with its value keeps the server's message intact.
  EXPECT_EQ(mssql::mask_dsn_secrets("Database 'nope' does not exist", "Server=h;Password=x;Database=nope"),
            "Database 'nope' does not exist");
  // A string that does not split still has its password piece masked.
  EXPECT_EQ(mssql::mask_dsn_secrets("in Server=h;pwd=s3cret;x='open", "Server=h;pwd=s3cret;x='open"),
            "in Server=h;pwd=********;x='open");
}

// A port that does not parse fails at the first step, naming the value, rather than
// connecting to 1433 or asking the SQL Browser.
TEST(SqlServerDsn, APortThatDoesNotParseIsRefused) {
  // parse_server reports such ports merely as absent, which is why read_dsn has to refuse them
  // itself. The values are out of range, trailed by a letter, missing after the comma, negative,
  // and split by a blank.
  for (const char* server : {"127.0.0.1,99999", "host\\inst,12a", "h,", "tcp:h,-1", "h, 1 2"}) {
    auto r = mssql::read_dsn(fmt::format("Server={};User Id=u;Password=p", server));
    ASSERT_FALSE(r) << server;
    EXPECT_THAT(r.error(), ::testing::StartsWith("Connection string: the port '")) << server;
    // The error repeats the server value as written, with its "tcp:" prefix or instance, so it can
    // be found again in the configuration.
    EXPECT_THAT(r.error(), ::testing::HasSubstr(fmt::format("of the server value '{}'", server))) << server;
  }
  // connect passes on the error of read_dsn unchanged, as the same text two checks below shows.
  auto connected = pellox_testing::pg::run(mssql::connect("Server=127.0.0.1,99999;User Id=u;Password=p", {}));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            "Connection string: the port '99999' of the server value '127.0.0.1,99999' is not a number from 0 to 65535");
  EXPECT_EQ(mssql::read_dsn("Server=127.0.0.1,99999").error(),
            "Connection string: the port '99999' of the server value '127.0.0.1,99999' is not a number from 0 to 65535");
  // Both the sign and the blanks around the number are accepted, and 0 is inside the range. These
  // are the nearest neighbours of the refused values above.
  for (const char* server : {"h,1433", "h\\inst, +1434 ", "tcp:h,0"}) EXPECT_TRUE(mssql::read_dsn(fmt::format("Server={}", server))) << server;
}

// The Encryption values map to FreeTDS words: LoginOnly to "request", Required to "require", Off
// to "off". A section that validates carries both the CA file and the host name check; the CA
// alone would accept a certificate issued for another host.
TEST(SqlServerDsn, FreeTdsSectionFollowsTheTrustSettings) {
  auto validated = mssql::freetds_section("db", 1433, mssql::Encryption::LoginOnly, "system");
  EXPECT_THAT(validated, ::testing::HasSubstr("encryption = request"));
  EXPECT_THAT(validated, ::testing::HasSubstr("ca file = system"));
  EXPECT_THAT(validated, ::testing::HasSubstr("check certificate hostname = yes"));
  EXPECT_THAT(validated, ::testing::HasSubstr("tds version = 7.4"));
  auto trusted = mssql::freetds_section("db", 1433, mssql::Encryption::Required, "");
  EXPECT_THAT(trusted, ::testing::HasSubstr("encryption = require"));
  EXPECT_THAT(trusted, ::testing::Not(::testing::HasSubstr("ca file")));
  EXPECT_THAT(mssql::freetds_section("db", 1, mssql::Encryption::Off, "system"), ::testing::HasSubstr("encryption = off"));
}

TEST(SqlServerBrowser, PortFromReply) {
  EXPECT_EQ(mssql::port_from_reply("ServerName;H;InstanceName;I;tcp;1444;np;x;;"), 1444);
  // The reply is a flat list of names and values separated by semicolons. Of two tcp entries the
  // later one gives the port here, 2000 and not 1.
  EXPECT_EQ(mssql::port_from_reply("tcp;1;ServerName;H;tcp;2000;;"), 2000);
  EXPECT_EQ(mssql::port_from_reply("ServerName;H;np;x;;"), std::nullopt);
  // A number beyond 16 bits gives no port; cut to 16 bits, 99999 would pass as 34463.
  EXPECT_EQ(mssql::port_from_reply("tcp;99999;;"), std::nullopt);
}

TEST(SqlServerTypes, QuotingLandTypesAndClasses) {
  // Only the closing bracket is doubled, since it alone could end the identifier early; the
  // opening one stays as it is.
  EXPECT_EQ(mssql::quote_ident("a]b[c"), "[a]]b[c]");
  EXPECT_EQ(mssql::quote_ident(""), "[]");
  // The type is looked up without regard to case, but the column keeps the source's own spelling,
  // "DateTime2".
  EXPECT_EQ(mssql::result_column("d", "DateTime2"), (protocol::ResultColumn{"d", "DateTime2", "TIMESTAMP"}));
  EXPECT_EQ(mssql::result_column("o", "datetimeoffset").land_type, "VARCHAR");
  EXPECT_EQ(mssql::result_column("b", "bit").land_type, "BOOLEAN");
  EXPECT_EQ(mssql::result_column("g", "uniqueidentifier").land_type, "UUID");
  // In SQL Server "timestamp" is the old name of rowversion, a binary counter and not a date, so
  // it must not fall in with the date types.
  EXPECT_EQ(mssql::cursor_kind("timestamp"), mssql::CursorKind::RowVersion);
  EXPECT_EQ(mssql::cursor_kind("bigint"), mssql::CursorKind::Integer);
  EXPECT_EQ(mssql::cursor_kind("date"), mssql::CursorKind::DateTime);
  EXPECT_EQ(mssql::cursor_kind("datetimeoffset"), mssql::CursorKind::DateTime);
  EXPECT_EQ(mssql::cursor_kind("time"), mssql::CursorKind::Unsupported);
  EXPECT_EQ(mssql::cursor_kind("uniqueidentifier"), mssql::CursorKind::Unsupported);
  // A uniqueidentifier is refused as a cursor two lines above yet has a key kind of its own:
  // cursor and key columns follow separate rules.
  EXPECT_EQ(mssql::key_kind("uniqueidentifier"), mssql::KeyKind::Uuid);
  EXPECT_EQ(mssql::key_kind("smalldatetime"), mssql::KeyKind::DateTime);
  EXPECT_EQ(mssql::key_kind("decimal"), mssql::KeyKind::Other);
  EXPECT_EQ(mssql::datetime_digits("smalldatetime"), 0);
  EXPECT_EQ(mssql::datetime_digits("DATETIME"), 3);
  EXPECT_EQ(mssql::datetime_digits("datetime2"), 7);
  EXPECT_FALSE(mssql::usable_key_type("varbinary"));
  EXPECT_FALSE(mssql::usable_key_type("float"));
  EXPECT_FALSE(mssql::usable_key_type("bit"));
  EXPECT_TRUE(mssql::usable_key_type("decimal"));
  EXPECT_TRUE(mssql::usable_key_type("nvarchar"));
}

TEST(SqlServerTypes, TimestampLiterals) {
  struct Case {
    const char* value;
    uint8_t digits;
    const char* want;
  };
  // The fraction is cut, not rounded: .123456789 at 7 digits gives .1234567, where rounding would
  // give .1234568. The offset loses its seconds at 7 digits and disappears at 3 and 0; at 0 the
  // decimal point goes too. The hour keeps its single digit here, and text that is no timestamp
  // comes back unchanged.
  const Case cases[] = {
      {"2024-03-07 9:05:03.123456789 +02:00:00", 7, "2024-03-07T9:05:03.1234567+02:00"},
      {"2024-03-07 9:05:03.123456789 +02:00:00", 3, "2024-03-07T9:05:03.123"},
      {"2024-03-07 9:05:03.123456789 +02:00:00", 0, "2024-03-07T9:05:03"},
      {"2024-03-07T09:05:03.5Z", 7, "2024-03-07T09:05:03.5Z"},
      {"2024-03-07T09:05:03-05:00", 7, "2024-03-07T09:05:03-05:00"},
      {"2024-03-07", 7, "2024-03-07"},
      {"garbage", 7, "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql::timestamp_literal(c.value, c.digits), c.want) << c.value;
  // full_width_literal does the padding that timestamp_literal leaves out: month, day, hour and
  // offset hour get two digits. The fraction is not touched, so "02.0" stays "02.0".
  const std::pair<const char*, const char*> bound[] = {
      {"2024-03-07T9:05:03.1234567+02:00", "2024-03-07T09:05:03.1234567+02:00"},
      {"2024-03-07T0:00:02.0", "2024-03-07T00:00:02.0"},
      {"2024-03-07T9:05:03-5:00", "2024-03-07T09:05:03-05:00"},
      {"2024-03-07T23:59:59.05Z", "2024-03-07T23:59:59.05Z"},
      {"0987-3-7", "0987-03-07"},
      {"garbage", "garbage"},
  };
  for (const auto& [literal, want] : bound) EXPECT_EQ(mssql::full_width_literal(literal), want) << literal;
  // Only a seconds part is cut off; an offset without colons passes as it stands.
  EXPECT_EQ(mssql::normalize_offset("+05:30:15"), "+05:30");
  EXPECT_EQ(mssql::normalize_offset("+0530"), "+0530");
  EXPECT_EQ(mssql::normalize_offset("Z"), "Z");
  EXPECT_EQ(mssql::normalize_offset(""), "");
}

TEST(SqlServerTypes, CatalogueLengths) {
  // The catalogue counts bytes and nvarchar takes two per character unit, so 100 becomes 50. The
  // -1 of a "max" type is a marker and must not be halved.
  EXPECT_EQ(mssql::max_length("nvarchar", 100), 50);
  EXPECT_EQ(mssql::max_length("nvarchar", -1), -1);
  EXPECT_EQ(mssql::max_length("varchar", 0), std::nullopt);
  // The 16 the catalogue gives for text is no limit on its content, so no length is reported; nor
  // is one for int, whose 4 is a storage size.
  EXPECT_EQ(mssql::max_length("text", 16), std::nullopt);
  EXPECT_EQ(mssql::max_length("image", -1), -1);
  EXPECT_EQ(mssql::max_length("int", 4), std::nullopt);
}

int32_t days(int y, int m, int d) { return pellox_testing::tds::days_from_0001(y, m, d); }
constexpr int64_t kSec = 10000000;  // increments of scale 7

TEST(SqlServerTypes, CellsAndTheirTexts) {
  const std::vector<mssql::ClientColumn> cols(16, mssql::ClientColumn{"c", "x"});
  // Wraps one value in a row of its own and takes the first cell. The row is shorter than the
  // column list, which row_to_cells allows.
  auto cell = [&](Value v) { return mssql::row_to_cells(cols, {std::move(v)}).at(0); };
  using T = Value::Time;
  EXPECT_EQ(cell(Value{Value::Numeric{-1234, 2}}), Cell::decimal("-12.34"));
  // The integer part is zero here, so the sign has to be written separately: -5 at scale 2 is
  // "-0.05", with the fraction padded to the scale. At scale 0, below, ".0" is still added.
  EXPECT_EQ(cell(Value{Value::Numeric{-5, 2}}), Cell::decimal("-0.05"));
  EXPECT_EQ(cell(Value{Value::Numeric{123, 0}}), Cell::decimal("123.0"));
  EXPECT_EQ(cell(Value{Value::Date{0}}), Cell::timestamp("0001-01-01"));
  // The hour is written without a leading zero and the fraction keeps at least one digit, hence
  // "9:05:03.0". Trailing zeros go: 5000000 increments of scale 7 print as ".5".
  EXPECT_EQ(cell(Value{Value::DateTime2{{days(2024, 3, 7)}, T{(9 * 3600 + 5 * 60 + 3) * kSec, 7}}}),
            Cell::timestamp("2024-03-07 9:05:03.0"));
  EXPECT_EQ(cell(Value{Value::DateTime2{{days(2024, 3, 7)}, T{(14 * 3600 + 5 * 60 + 3) * kSec + 5000000, 7}}}),
            Cell::timestamp("2024-03-07 14:05:03.5"));
  EXPECT_EQ(cell(Value{T{(14 * 3600 + 5 * 60 + 3) * kSec + 1234567, 7}}), Cell::text("14:05:03.1234567"));
  // DateTime and SmallDateTime count days from 1900-01-01, the newer types from 0001-01-01, so the
  // base is subtracted for these cases.
  const int32_t d1900 = days(2024, 3, 7) - days(1900, 1, 1);
  // The time of a DateTime counts 1/300 second: one tick is .003333333, cut at nine digits, and
  // three ticks are exactly .01.
  EXPECT_EQ(cell(Value{Value::DateTime{d1900, 1}}), Cell::timestamp("2024-03-07 0:00:00.003333333"));
  EXPECT_EQ(cell(Value{Value::DateTime{d1900, 3}}), Cell::timestamp("2024-03-07 0:00:00.01"));
  EXPECT_EQ(cell(Value{Value::SmallDateTime{static_cast<uint16_t>(d1900), 9 * 60 + 5}}),
            Cell::timestamp("2024-03-07 9:05:00.0"));
  // The stored date and time are UTC and the text is local: 8:00 plus 330 minutes is 13:30. In the
  // next case 0:10 minus 30 minutes crosses midnight, so the date must move back a day as well.
  EXPECT_EQ(cell(Value{Value::DateTimeOffset{{days(2024, 3, 7)}, T{8LL * 3600 * kSec, 7}, 330}}),
            Cell::timestamp("2024-03-07 13:30:00.0 +05:30:00"));
  EXPECT_EQ(cell(Value{Value::DateTimeOffset{{days(2024, 3, 7)}, T{600 * kSec, 7}, -30}}),
            Cell::timestamp("2024-03-06 23:40:00.0 -00:30:00"));
  EXPECT_EQ(cell(Value{12.5}), Cell::float64(12.5));
  // The byte is unsigned; read as signed, 200 would come out as -56.
  EXPECT_EQ(cell(Value{static_cast<uint8_t>(200)}), Cell::integer(200));
  EXPECT_EQ(cell(Value{true}), Cell::boolean(true));
  // The bytes are printed in the order held, in groups of 4, 2, 2, 2 and 6, with no swapping at
  // this point.
  Value::Guid g{{0x6f, 0x96, 0x19, 0xff, 0x8b, 0x86, 0xd0, 0x11, 0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff}};
  EXPECT_EQ(cell(Value{g}), Cell::text("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_EQ(cell(Value{Value::Null{}}), Cell::null());
  // More values than columns: only as many cells as columns.
  EXPECT_EQ(mssql::row_to_cells({cols[0]}, {Value{int32_t{1}}, Value{int32_t{2}}}).size(), 1u);
}

TEST(SqlServerTypes, UnrepresentableDatesBecomeNullWithOneWarning) {
  plog::Capture capture;
  std::vector<mssql::ClientColumn> cols{{"a", "int4"}, {"far", "datetime2"}, {"off", "datetimeoffsetn"}};
  // One value lies a day past 9999-12-31, the other has an offset of 26 hours. Each turns into
  // NULL alone, and the integer beside them survives.
  auto row = mssql::row_to_cells(
      cols, {Value{int32_t{7}}, Value{Value::DateTime2{{days(9999, 12, 31) + 1}, {}}},
             Value{Value::DateTimeOffset{{days(2024, 1, 1)}, {}, 26 * 60}}});
  EXPECT_EQ(row, (protocol::Row{Cell::integer(7), Cell::null(), Cell::null()}));
  auto events = capture.events();
  // One event for each replaced cell; the count is asserted first because the lines below index
  // into the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "unrepresentable SQL Server datetime; emitting NULL");
  EXPECT_EQ(events[0].target, "pellox_connect::source::sqlserver");
  // The idx field counts from zero, so "far", the second column, is 1.
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"column", "far"}, {"idx", "1"}}));
}

TEST(SqlServerReaders, PageStatementsAndCursors) {
  mssql::IncrementalPlan plan;
  plan.schema = "dbo";
  plan.table = "t";
  plan.cursor_column = "v";
  plan.select_list = "[v]";
  plan.order_by = "[v] ASC";
  plan.cursor_kind = mssql::CursorKind::RowVersion;
  plan.shipped_count = 1;
  // The last argument becomes the TOP count. The row version travels as a parameter with a cast to
  // binary(8), so the column is compared with its own width.
  auto q = mssql::page_query(plan, protocol::Cursor{protocol::Cursor::RowVersion{{0, 0, 0, 0, 0, 0, 0, 9}}}, false, 5);
  EXPECT_EQ(q.sql, "SELECT TOP (5) [v] FROM [dbo].[t] WHERE [v] > CAST(@P1 AS binary(8)) ORDER BY [v] ASC");
  // Zero is a real setting and differs from an unset max_dop: it writes the hint, and only the
  // reset further down removes it.
  plan.max_dop = 0;
  EXPECT_THAT(mssql::page_query(plan, std::nullopt, true, 1).sql, ::testing::EndsWith(" OPTION (MAXDOP 0)"));
  EXPECT_EQ(mssql::next_cursor(plan, {Cell::bytes({1, 2})}).value(), (protocol::Cursor{protocol::Cursor::RowVersion{{1, 2}}}));
  // A cell of the wrong kind, or a NULL, is an error and not a skipped row, as there would be no
  // position to resume from.
  EXPECT_EQ(mssql::next_cursor(plan, {Cell::integer(1)}).error(), "cursor cell Int(1) does not match its column kind");
  EXPECT_THAT(mssql::next_cursor(plan, {Cell::null()}).error(), ::testing::StartsWith("cursor column value is NULL"));

  // Once keyset columns are present they decide the page and the next cursor, although
  // cursor_column and cursor_kind are still set from above. The number after the name is the
  // cell's index in the row.
  plan.keyset_columns = {{"g", 0, mssql::KeyKind::Uuid, 7}, {"k", 1, mssql::KeyKind::Other, 7}};
  protocol::Cursor ks{protocol::Cursor::Keyset{{{"g", {protocol::CursorScalar::Text{"x"}}}, {"k", {protocol::CursorScalar::Text{"y"}}}}}};
  plan.max_dop.reset();
  auto kq = mssql::page_query(plan, ks, true, 2);
  // T-SQL has no row comparison, so the order of (g, k) is spelled out: a greater g, or an equal g
  // with a greater k. In this call a last branch also admits the row equal to the cursor. Repeated
  // uses of @P1 refer to the same parameter, and the Uuid key needs its cast each time.
  EXPECT_THAT(kq.sql, ::testing::HasSubstr("WHERE (([g] > CAST(@P1 AS uniqueidentifier)) OR ([g] = CAST(@P1 AS "
                                           "uniqueidentifier) AND [k] > @P2) OR ([g] = CAST(@P1 AS uniqueidentifier) "
                                           "AND [k] = @P2))"));
  // A keyset lacking one of its columns reads from the start.
  protocol::Cursor partial{protocol::Cursor::Keyset{{{"g", {protocol::CursorScalar::Text{"x"}}}}}};
  EXPECT_THAT(mssql::page_query(plan, partial, true, 2).sql, ::testing::Not(::testing::HasSubstr("WHERE")));
  auto next = mssql::next_cursor(plan, {Cell::text("x"), Cell::integer(-42)});
  ASSERT_TRUE(next);
  // The keys follow the order of keyset_columns, so index 1 is "k". Its integer is kept as the
  // text "-42".
  EXPECT_EQ(std::get<protocol::Cursor::Keyset>(next->kind).keys[1].value.kind,
            (protocol::CursorScalar{protocol::CursorScalar::Text{"-42"}}).kind);
  // The row has one cell but "k" sits at index 1; a cursor with only "g" would read from the start
  // again, as shown above, so this is an error.
  EXPECT_EQ(mssql::next_cursor(plan, {Cell::text("x")}).error(), "keyset column 'k' missing from row");
  EXPECT_EQ(mssql::next_cursor(plan, {Cell::text("x"), Cell::boolean(true)}).error(),
            "keyset cell Bool(true) does not match its column kind");
}

}  // namespace
