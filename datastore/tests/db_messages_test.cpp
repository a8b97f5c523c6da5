// The message store on a real engine: byte-exact storage, line ends, derived columns, the size
// limit, NUL bytes, ids and rewrites.
#include <gtest/gtest.h>

#include "mailformat/lines.h"
#include "datastore/tests/support/dbfixture.h"

// Messages go in through a record's Add or Update and are checked three ways: by a second record
// that reads them back, by plain SQL on the derived columns, and by the hex of the stored text. A
// record needs its area set before Add, and takes its id from a successful Add. Refused messages
// must leave the id at 0, the row count and any earlier text as they were, and a line in the log,
// which is why the log is cleared just before a refusal is provoked.
class DbMessageTest : public DbTest {
 protected:
  // The stored text of a message, read apart from the data store, as hex.
  std::string StoredHex(int32_t id) {
    // Hex keeps the drivers' text handling out of the comparison, since bytes such as \xff are not
    // valid UTF-8. SQLite's hex() gives capitals, so it is lowered to match PostgreSQL's encode().
    std::string sql = IsPostgres() ? "select encode(convert_to(MSG_DATA, 'SQL_ASCII'), 'hex') from messages"
                                   : "select lower(hex(MSG_DATA)) from messages";
    return Value(sql + " where message_id = " + std::to_string(id));
  }
};

TEST_F(DbMessageTest, EightBitMailIsStoredByteForByte) {
  // CR LF, a bare CR and 8-bit bytes (Latin-1, and bytes that are no UTF-8 at all).
  std::string raw =
      "From: \"Ren\xe9\" <rene@example.fr>\r\n"
      "To: liste@example.fr\r\n"
      "Subject: caf\xe9 cr\xe8me\r\n"
      "Date: Mon, 6 Feb 2023 08:30:00 +0100\r\n"
      "\r\n"
      "Bonjour \xe0 tous,\r\rfin \xff\xfe\x80\r\n";
  CMessageRecord message(&db, raw.c_str());
  message.m_AreaId = 1;
  ASSERT_TRUE(message.Add()) << LogText();
  ASSERT_EQ(message.m_MessageId, 1);

  // The fields are expected in alphabetical order, not the order of arrival. Each CR LF has become
  // LF, but the two CRs after "tous," stay because no LF follows them.
  std::string stored =
      "Date: Mon, 6 Feb 2023 08:30:00 +0100\n"
      "From: \"Ren\xe9\" <rene@example.fr>\n"
      "Subject: caf\xe9 cr\xe8me\n"
      "To: liste@example.fr\n"
      "\n"
      "Bonjour \xe0 tous,\r\rfin \xff\xfe\x80\n";
  EXPECT_EQ(StoredHex(1), merrowtide::testenv::Hex(stored));
  // The address columns hold the bare address: the quoted display name of From is dropped.
  EXPECT_EQ(Value("select MSG_FROM || ' ' || MSG_TO from messages"), "rene@example.fr liste@example.fr");
  EXPECT_EQ(Value("select SUBJECT from messages"), "caf\xe9 cr\xe8me");

  CMessageRecord back(&db);
  ASSERT_TRUE(back.Get(1, 1));
  EXPECT_EQ(back.GetField("subject"), "caf\xe9 cr\xe8me");
  EXPECT_EQ(back.m_Message.body, "Bonjour \xe0 tous,\r\rfin \xff\xfe\x80\n");
  // 08:30 at +0100 is 07:30 UTC, which is 1675668600; the zone in the Date field has to be
  // applied.
  EXPECT_EQ(back.m_Time.GetTime(), 1675668600) << "TIME is the message's date";
  EXPECT_EQ(back.m_From, "rene@example.fr");
  // Message 1 exists, but in area 1. Get takes the area first and needs both numbers to match.
  EXPECT_FALSE(back.Get(2, 1)) << "another area";
}

TEST_F(DbMessageTest, AwkwardMessagesAreStored) {
  struct Case {
    const char* what;
    std::string text;
    std::string subjectColumn;
  };
  // The last member is what the SUBJECT column must hold: 10,000 characters are cut to 80 there,
  // and a message without a Subject gives an empty text. The cut concerns the column alone, as the
  // fields are compared at full length below.
  const std::vector<Case> cases = {
      {"no header", "just a body\nof two lines\n", ""},
      {"no body", "Subject: only a header", "only a header"},
      {"header line of 10,000 characters", "Subject: " + std::string(10000, 's') + "\n\nbody\n", std::string(80, 's')},
      {"bare LF and bare CR", "Subject: ends\n\nline one\rline two\n", "ends"},
      {"long From", "From: " + std::string(300, 'f') + "@example.org\n\nx\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMessageRecord message(&db, c.text.c_str());
    message.m_AreaId = 1;
    ASSERT_TRUE(message.Add()) << LogText();
    EXPECT_EQ(Value("select SUBJECT from messages where message_id = " + std::to_string(message.m_MessageId)),
              c.subjectColumn);
    CMessageRecord back(&db);
    ASSERT_TRUE(back.Get(1, message.m_MessageId));
    EXPECT_EQ(back.m_Message.fields, message.m_Message.fields) << "the stored message reads back into its fields";
    std::string body = message.m_Message.body;
    merrowtide::mail::CrLfToLf(&body);  // a bare CR is kept
    EXPECT_EQ(back.m_Message.body, body);
  }
}

TEST_F(DbMessageTest, SizeLimitIsExact) {
  // Stored form: "\n" (no fields) and the body.
  CMessageRecord fits(&db);
  fits.m_AreaId = 1;
  // The body is kMaxStoredMessage - 2 letters and a line end, so kMaxStoredMessage - 1 bytes; the
  // blank line before it brings the stored form to exactly the limit.
  fits.m_Message.body = std::string(kMaxStoredMessage - 2, 'x') + "\n";
  ASSERT_TRUE(fits.Add()) << LogText();
  CMessageRecord back(&db);
  ASSERT_TRUE(back.Get(1, fits.m_MessageId));
  EXPECT_EQ(back.m_Message.body.size(), kMaxStoredMessage - 1);
  EXPECT_EQ(back.m_Message.body, fits.m_Message.body);

  ClearLog();
  CMessageRecord tooBig(&db);
  tooBig.m_AreaId = 1;
  // One letter more than above makes the stored form kMaxStoredMessage + 1 bytes, the smallest
  // size that is refused.
  tooBig.m_Message.body = std::string(kMaxStoredMessage - 1, 'x') + "\n";
  EXPECT_FALSE(tooBig.Add());
  EXPECT_EQ(tooBig.m_MessageId, 0) << "a refused message keeps no id";
  EXPECT_NE(LogText().find("message refused"), std::string::npos) << LogText();
  EXPECT_EQ(Count("messages"), 1);

  // The limit holds for rewrites too: the message read back is exactly at the limit, so a single
  // added byte must make Update fail. A new record then reads the row, because this one still
  // holds the longer body.
  back.m_Message.body += "y";
  EXPECT_FALSE(back.Update());
  CMessageRecord unchanged(&db);
  ASSERT_TRUE(unchanged.Get(1, fits.m_MessageId));
  EXPECT_EQ(unchanged.m_Message.body.size(), kMaxStoredMessage - 1);
}

TEST_F(DbMessageTest, IdsAreUniqueOverAllAreasAndUpdateRewrites) {
  ASSERT_TRUE(db.AddArea("Other"));
  std::vector<int32_t> ids;
  for (int i = 0; i < 6; ++i) {
    CMessageRecord m(&db, "Subject: s\n\nb\n");
    // The areas alternate, so area 1 gets ids 1, 3 and 5 and area 2 gets 2, 4 and 6. That is why
    // message 4 is read from area 2 below.
    m.m_AreaId = 1 + i % 2;
    ASSERT_TRUE(m.Add());
    ids.push_back(m.m_MessageId);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  CMessageRecord m(&db);
  ASSERT_TRUE(m.Get(2, 4));
  EXPECT_TRUE(m.DeleteField("Subject"));
  m.SetField("Subject", "changed");
  m.SetField("From", "someone@example.org");
  // Update turns CR LF into LF just as Add does.
  m.m_Message.body = "new\r\nbody";
  ASSERT_TRUE(m.Update());
  CMessageRecord back(&db);
  ASSERT_TRUE(back.Get(2, 4));
  EXPECT_EQ(back.GetField("subject"), "changed");
  EXPECT_EQ(back.m_Message.body, "new\nbody");
  // The derived columns are written as the object holds them, not recomputed.
  EXPECT_EQ(Value("select SUBJECT || '/' || MSG_FROM from messages where message_id = 4"), "s/");

  // Update never inserts: with no row 99 to rewrite it returns false.
  CMessageRecord missing(&db);
  missing.m_AreaId = 1;
  missing.m_MessageId = 99;
  EXPECT_FALSE(missing.Update());
}

// Neither driver passes a NUL byte inside a text whole (one cuts it on the way in, the other on
// the way out), so a message holding one is refused with a clear log line, never stored cut; a
// name holding one finds nothing instead of the text before the NUL.
TEST_F(DbMessageTest, NulBytesAreRefusedNeverStoredCut) {
  using namespace std::string_literals;
  // The fields and body are std::string made with the s suffix, which keeps the length; a plain
  // literal would end at the NUL and test nothing.
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"in a header value", {"Subject: a\0b"s, "To: t@example.org"}, "body\n"},
      {"in a header name", {"X-A\0B: v"s, "To: t@example.org"}, "body\n"},
      {"in the body", {"To: t@example.org"}, "line\0one\nline two\n"s},
      {"at the very end", {"To: t@example.org"}, "body\n\0"s},
  };
  // One good message is stored first, so that Update has a row to rewrite and the count of 1 shows
  // that no refused message was added beside it.
  CMessageRecord kept(&db, "Subject: kept\n\nbody\n");
  kept.m_AreaId = 1;
  ASSERT_TRUE(kept.Add()) << LogText();
  const std::string keptHex = StoredHex(kept.m_MessageId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    CMessageRecord m(&db);
    m.m_AreaId = 1;
    // The parts are set directly because the constructor used elsewhere takes a C string, which
    // cannot carry text past a NUL.
    m.m_Message.fields = c.fields;
    m.m_Message.body = c.body;
    EXPECT_FALSE(m.Add());
    EXPECT_EQ(m.m_MessageId, 0);
    EXPECT_NE(LogText().find("message refused: a NUL byte"), std::string::npos) << LogText();
    EXPECT_EQ(Count("messages"), 1);

    ClearLog();
    // The same content is now tried as a rewrite of the good message, whose stored bytes must
    // equal the hex taken before the loop.
    CMessageRecord edit(&db);
    ASSERT_TRUE(edit.Get(1, kept.m_MessageId));
    edit.m_Message.fields = c.fields;
    edit.m_Message.body = c.body;
    EXPECT_FALSE(edit.Update());
    EXPECT_NE(LogText().find("message refused: a NUL byte"), std::string::npos) << LogText();
    EXPECT_EQ(StoredHex(kept.m_MessageId), keptHex);
  }

  int32_t id = 0;
  // The plain name is found first, so the failure that follows comes from the NUL and not from a
  // missing area. Cut at the NUL, the second name would be this same one and would match.
  EXPECT_TRUE(db.GetAreaId(id, "Request Files"));
  ClearLog();
  EXPECT_FALSE(db.GetAreaId(id, "Request Files\0 and more"s));
  EXPECT_NE(LogText().find("NUL byte"), std::string::npos) << LogText();
  ASSERT_TRUE(db.AddList("Chat"));
  ASSERT_TRUE(db.AddUser("a@example.org"));
  ASSERT_TRUE(db.AddSubscriber("a@example.org", "Chat"));
  // The same pairing for a member: without the NUL the address is subscribed, with it nothing is
  // found.
  EXPECT_TRUE(db.IsSubscribed("a@example.org", "Chat"));
  EXPECT_FALSE(db.IsSubscribed("a@example.org\0x"s, "Chat"));
}
