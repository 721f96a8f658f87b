/*
 * Checks the RFC 5424 parser from outside, by running Parse on whole messages and comparing what
 * Dump returns or the text of the error. The tables of cases cover time stamps, errors and
 * structured data, while separate tests fix what is kept when parsing stops early. A Parser only
 * views its input, so messages built at run time are held in named strings for as long as the
 * parser is used.
 */
#include "syslog-server/rfc5424.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::syslog_server::rfc5424 {
namespace {

// std::get throws if the part holds another type, so these helpers check the type of a part as
// well as its value.
std::string Text(const LogParts& p, const std::string& key) {
  return std::get<std::string>(p.at(key));
}
int64_t Int(const LogParts& p, const std::string& key) { return std::get<int64_t>(p.at(key)); }
Timestamp Time(const LogParts& p) { return std::get<Timestamp>(p.at("timestamp")); }

TEST(Rfc5424, ReadsAFullMessage) {
  // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
  // and the "A" of "An" is one.
  const std::string msg =
      "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
      "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"] \xEF\xBB\xBF"
      "An application event";
  Parser p(msg);
  ASSERT_TRUE(p.Parse().has_value());
  const LogParts parts = p.Dump();
  EXPECT_EQ(Int(parts, "priority"), 165);
  // The priority is facility * 8 + severity: 165 = 20 * 8 + 5.
  EXPECT_EQ(Int(parts, "facility"), 20);
  EXPECT_EQ(Int(parts, "severity"), 5);
  EXPECT_EQ(Int(parts, "version"), 1);
  EXPECT_EQ(Time(parts), MakeTimestamp(2003, 10, 11, 22, 14, 15, 3000000, 0));
  EXPECT_EQ(Text(parts, "hostname"), "mymachine.example.com");
  EXPECT_EQ(Text(parts, "app_name"), "evntslog");
  EXPECT_EQ(Text(parts, "proc_id"), "-");
  EXPECT_EQ(Text(parts, "msg_id"), "ID47");
  EXPECT_EQ(Text(parts, "structured_data"),
            "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\"]");
  // The UTF-8 byte order mark is not stripped; it stays at the front of the message.
  EXPECT_EQ(Text(parts, "message"),
            "\xEF\xBB\xBF"
            "An application event");
}

// A "-" is kept as text in the string fields, but in the time stamp it becomes the zero value.
TEST(Rfc5424, NilFields) {
  Parser p("<1>1 - - - - - - the message");
  ASSERT_TRUE(p.Parse().has_value());
  const LogParts parts = p.Dump();
  EXPECT_TRUE(Time(parts).IsZero());
  for (const char* key : {"hostname", "app_name", "proc_id", "msg_id", "structured_data"}) {
    EXPECT_EQ(Text(parts, key), "-") << key;
  }
  EXPECT_EQ(Text(parts, "message"), "the message");
}

TEST(Rfc5424, TimeStamps) {
  // want is given in UTC and the offset stands apart: 22:14:15 at +05:30 is 16:44:15 UTC with an
  // offset of 19800.
  struct Case {
    std::string ts;
    Timestamp want;
    int32_t offset;
  };
  // The day is carried over by the length of February: 31 less 28 is 3 March in 2023, and 31 less
  // 29 is 2 March in 2024.
  const std::vector<Case> cases = {
      {"1985-04-12T23:20:50.52Z", MakeTimestamp(1985, 4, 12, 23, 20, 50, 520000000, 0), 0},
      {"1985-04-12T19:20:50.52-04:00", MakeTimestamp(1985, 4, 12, 23, 20, 50, 520000000, 0),
       -14400},
      {"2003-10-11T22:14:15.003000+05:30", MakeTimestamp(2003, 10, 11, 16, 44, 15, 3000000, 0),
       19800},
      // 31 February rolls over.
      {"2023-02-31T00:00:00Z", MakeTimestamp(2023, 3, 3, 0, 0, 0, 0, 0), 0},
      {"2024-02-31T00:00:00Z", MakeTimestamp(2024, 3, 2, 0, 0, 0, 0, 0), 0},
      {"9999-12-31T23:59:59Z", MakeTimestamp(9999, 12, 31, 23, 59, 59, 0, 0), 0},
  };
  for (const auto& c : cases) {
    // Each time stamp is tried both as the end of the message and with fields after it, since the
    // parser treats the end of the text as a case of its own.
    for (const std::string tail : {"", " host app - - - msg"}) {
      const std::string msg = "<13>1 " + c.ts + tail;
      Parser p(msg);
      auto r = p.Parse();
      if (tail.empty()) {
        // The message ends in the time stamp: the host name is missing.
        ASSERT_FALSE(r.has_value()) << msg;
        // Getting as far as the host name shows that the time stamp itself was accepted.
        EXPECT_EQ(r.error().Text(), "Hostname field too short") << msg;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << msg << ": " << r.error().Text();
      const Timestamp t = Time(p.Dump());
      EXPECT_EQ(t.seconds, c.want.seconds) << msg;
      EXPECT_EQ(t.nanos, c.want.nanos) << msg;
      EXPECT_EQ(t.offset, c.offset) << msg;
    }
  }
}

TEST(Rfc5424, Errors) {
  struct Case {
    std::string in, error;
  };
  // The rows follow the order in which fields are read. A bad hour, fraction or zone gives the
  // general time stamp error, while year, month and day have their own. In the row with seven
  // fraction digits, six are consumed and the "7" is then refused as a zone. The 48 letters of the
  // application name fail because the space after them is the 49th byte.
  const std::vector<Case> cases = {
      {"", "Priority field empty"},
      {"<1234>1 x", "Priority field too long"},
      {"x", "No start char found for priority"},
      {"<13>", "Can not find version"},
      {"<13>1", "Invalid time format"},
      {"<13>1 ", "Invalid time format"},
      {"<13>1 200", "End of log line"},
      {"<13>1 2o03-10-11T22:14:15Z h a - - -", "Invalid year in timestamp"},
      {"<13>1 2003/10-11T22:14:15Z h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-13-11T22:14:15Z h a - - -", "Invalid month in timestamp"},
      {"<13>1 2003-10/11T22:14:15Z h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-32T22:14:15Z h a - - -", "Invalid day in timestamp"},
      {"<13>1 2003-10-11 22:14:15Z h a - - -", "Invalid time format"},
      {"<13>1 2003-10-11T24:14:15Z h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22-14:15Z h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15.1234567Z h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15X h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15+25:00 h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15+01 h a - - -", "Timestamp format unknown"},
      // A time stamp without a zone is UTC only at the end of the message.
      {"<13>1 2003-10-11T22:14:15 h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15. h a - - -", "Timestamp format unknown"},
      {"<13>1 2003-10-11T22:14:15.", "Hostname field too short"},
      {"<13>1 - ", "Hostname field too short"},
      {"<13>1 - h " + std::string(48, 'a') + " - - -", "Invalid app name"},
      {"<13>1 - h a - - x", "No structured data"},
      {"<13>1 - h a - - [a=b", "No structured data"},
  };
  for (const auto& c : cases) {
    Parser p(c.in);
    auto r = p.Parse();
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.error) << c.in;
  }
}

TEST(Rfc5424, HeaderErrorsLeaveZeroPartsAndDataErrorsKeepTheHeader) {
  // Sixty letters with no space overrun the 48 bytes allowed for the application name.
  const std::string bad_header_msg = "<13>1 - h " + std::string(60, 'a');
  Parser bad_header(bad_header_msg);
  ASSERT_FALSE(bad_header.Parse().has_value());
  LogParts parts = bad_header.Dump();
  // The priority 13 was read correctly, but the header is dropped as a whole when one of its
  // fields fails.
  EXPECT_EQ(Int(parts, "priority"), 0);
  EXPECT_EQ(Text(parts, "hostname"), "");
  EXPECT_TRUE(Time(parts).IsZero());

  // Here the header is complete and only the "x" is wrong, as structured data must begin with "-"
  // or "[".
  Parser bad_data("<13>1 - h a p m x");
  ASSERT_FALSE(bad_data.Parse().has_value());
  parts = bad_data.Dump();
  EXPECT_EQ(Int(parts, "priority"), 13);
  EXPECT_EQ(Text(parts, "hostname"), "h");
  EXPECT_EQ(Text(parts, "msg_id"), "m");
  EXPECT_EQ(Text(parts, "structured_data"), "");
}

TEST(Rfc5424, LongIdentifiersEndTheHeaderWithoutAnError) {
  // A process identifier without a space that runs to the end of the message.
  const std::string to_end_msg = "<13>1 - h a " + std::string(100, 'p');
  // The search for a space runs off the end after 100 bytes. That ends the header without an
  // error, and the absent structured data then reads as "-".
  Parser to_end(to_end_msg);
  ASSERT_TRUE(to_end.Parse().has_value());
  LogParts parts = to_end.Dump();
  // An identifier that fails is not stored, not even in part.
  EXPECT_EQ(Text(parts, "proc_id"), "");
  EXPECT_EQ(Text(parts, "msg_id"), "");
  EXPECT_EQ(Text(parts, "structured_data"), "-");
  EXPECT_EQ(Text(parts, "message"), "");

  // With more text, the structured data is looked for 128 bytes after the identifier's start.
  const std::string head = "<13>1 - h a " + std::string(128, 'p');
  const std::string dash_msg = head + "- rest";
  Parser dash(dash_msg);
  ASSERT_TRUE(dash.Parse().has_value());
  EXPECT_EQ(Text(dash.Dump(), "message"), "rest");
  const std::string other_msg = head + "x rest";
  Parser other(other_msg);
  EXPECT_EQ(other.Parse().error().Text(), "No structured data");

  // A message identifier too long for its 32 bytes.
  const std::string msgid_msg = "<13>1 - h a p " + std::string(40, 'm') + " - x";
  Parser msgid(msgid_msg);
  // The search gives up after 32 of the 40 letters, and the next "m" cannot start structured data.
  // The header was stored by then, so the process identifier survives.
  ASSERT_FALSE(msgid.Parse().has_value());
  EXPECT_EQ(Text(msgid.Dump(), "proc_id"), "p");
  EXPECT_EQ(Text(msgid.Dump(), "msg_id"), "");
}

TEST(Rfc5424, StructuredData) {
  struct Case {
    std::string sd_and_msg, sd, message;
  };
  // Only the one separator after the data is dropped, so "\r\n" stays in the message. An empty
  // remainder gives "-" just as a written "-" does.
  const std::vector<Case> cases = {
      {"[a b=\"c\"] text", "[a b=\"c\"]", "text"},
      {"[a b=\"c\"][d e=\"f\"]", "[a b=\"c\"][d e=\"f\"]", ""},
      // "] " inside a value ends the data there.
      {"[a b=\"x] y\"] text", "[a b=\"x]", "y\"] text"},
      {"-", "-", ""},
      {"", "-", ""},
      {"- \r\n", "-", "\r\n"},
  };
  for (const auto& c : cases) {
    // The fixed header ends in a space, which puts the cursor on the first byte of the case's
    // text, or at the end of the message for the empty one.
    const std::string msg = "<13>1 - h a p m " + c.sd_and_msg;
    Parser p(msg);
    ASSERT_TRUE(p.Parse().has_value()) << msg;
    EXPECT_EQ(Text(p.Dump(), "structured_data"), c.sd) << msg;
    EXPECT_EQ(Text(p.Dump(), "message"), c.message) << msg;
  }
  // A version that is not a number is no error; it is reported as -1 and the fields after it are
  // still read.
  Parser version("<13>x - h a p m - m");
  ASSERT_TRUE(version.Parse().has_value());
  EXPECT_EQ(Int(version.Dump(), "version"), -1);
}

}  // namespace
}  // namespace zelk::syslog_server::rfc5424
