// Tests of the UTF-8 forms beside the Text ones: SQL, names and string values given as
// UTF-8, text read back as UTF-8, on a real SQLite file.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

// "Zoë's café €5 😀": two-, three- and four-byte sequences.
constexpr std::string_view kTitle =
    "Zo\xC3\xAB's caf\xC3\xA9 \xE2\x82\xAC"
    "5 \xF0\x9F\x98\x80";

class Utf8FormsTest : public SqliteFixture {
 protected:
  void SetUp() override {
    SqliteFixture::SetUp();
    ASSERT_EQ(
        db->executeScript("CREATE TABLE note (id INTEGER PRIMARY KEY, \"t\xC3\xADtulo\" TEXT)"), 1);
  }
};

TEST_F(Utf8FormsTest, TextWrittenAsUtf8ReadsBackTheSameThroughEveryGetter) {
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare("INSERT INTO note (\"t\xC3\xADtulo\") VALUES (?)"), 1);
  insert->setString(0, kTitle);
  ASSERT_EQ(insert->execute(""), 1) << message();
  insert->clearBindValues();
  insert->addString(std::string(kTitle));  // std::string reaches the UTF-8 form too
  ASSERT_EQ(insert->execute(""), 1) << message();

  Ref<TDatabaseQuery> q = db->executeQuery("SELECT \"t\xC3\xADtulo\" FROM note");
  ASSERT_EQ(db->hasError(), 0) << message();
  int rows = 0;
  for (const Ref<TQueryRecord>& row : q->rows()) {
    ++rows;
    EXPECT_EQ(row->getUtf8(0), kTitle);
    EXPECT_EQ(row->getUtf8ByName("t\xC3\xADtulo"), kTitle);
    EXPECT_EQ(row->getUtf8ByName(u"t\u00EDtulo"), kTitle);
    EXPECT_EQ(row->getStringByName("t\xC3\xADtulo"), fromUtf8(kTitle));
    EXPECT_EQ(row->indexOf("t\xC3\xADtulo"), 0);
    EXPECT_NE(row->getFieldByName("t\xC3\xADtulo"), nullptr);
    EXPECT_EQ(q->getUtf8(0), kTitle);
    EXPECT_EQ(q->value(0)->getUtf8(), kTitle);
  }
  EXPECT_EQ(rows, 2);
}

TEST_F(Utf8FormsTest, ByNameGettersAnswerTheirDefaultsForUnknownUtf8Names) {
  Ref<TDatabaseQuery> q = db->executeQuery("SELECT 7 AS n, 1.5 AS d, 'x' AS s");
  ASSERT_EQ(q->nextRow(), 1);
  const Ref<TQueryRecord> row = q->rowRecord();
  EXPECT_EQ(row->getIntByName("n"), 7);
  EXPECT_EQ(row->getLongByName("n"), 7);
  EXPECT_EQ(row->getFloatByName("d"), 1.5f);
  EXPECT_EQ(row->getDoubleByName("d"), u"1.5000000000000000");
  for (const std::string_view unknown : {"N", "n ", "", "\xC3"}) {
    SCOPED_TRACE(std::string(unknown));
    EXPECT_EQ(row->getIntByName(unknown), 0);
    EXPECT_EQ(row->getLongByName(unknown), 0);
    EXPECT_EQ(row->getFloatByName(unknown), 0.0f);
    EXPECT_EQ(row->getDoubleByName(unknown), u"");
    EXPECT_EQ(row->getUtf8ByName(unknown), "");
    EXPECT_EQ(row->indexOf(unknown), -1);
    EXPECT_EQ(row->getFieldByName(unknown), nullptr);
  }
  // Outside the row, or a kind without text: empty, as getString answers.
  EXPECT_EQ(row->getUtf8(0), "");
  EXPECT_EQ(row->getUtf8(9), "");
  EXPECT_EQ(q->getUtf8(-1), "");
}

TEST_F(Utf8FormsTest, InvalidUtf8IsReadAsTheCodecReadsItNeverACrash) {
  // A cut-off sequence, a lead byte with a non-continuation byte, stray continuations.
  for (const std::string_view bad : {std::string_view("a\xC3"), std::string_view("\xC3("),
                                     std::string_view("\x80\x80z"), std::string_view("\xE2\x82")}) {
    SCOPED_TRACE(narrow(fromUtf8(bad)));
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare("SELECT ?, ?"), 1);
    q->setString(0, bad);
    q->setUtf8(1, bad);
    ASSERT_EQ(q->execute(""), 1) << message();
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TQueryRecord> row = q->rowRecord();
    EXPECT_EQ(row->getString(0), fromUtf8(bad));
    EXPECT_EQ(row->getString(1), fromUtf8(bad));
    EXPECT_EQ(row->getUtf8(1), toUtf8(fromUtf8(bad)));
    // A sequence cut off at the end decodes to nothing: as exact text, that is empty text.
    EXPECT_EQ(row->isNull(1), 0);
  }
  // Invalid UTF-8 in SQL fails (or runs) as the decoded text does.
  db->executeQuery("SELECT \xC3");
  EXPECT_EQ(db->hasError(), 1);
}

TEST_F(Utf8FormsTest, LoadDatabaseTakesTwoSettingsInEitherForm) {
  const Ref<TDBConnection> utf8 = LoadDatabase("SQLITE", dir.file("two.db"));
  const Ref<TDBConnection> text = LoadDatabase(u"SQLITE", dir.text("two.db"));
  ASSERT_NE(utf8, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(utf8->isOpen(), 1);
  EXPECT_EQ(text->isOpen(), 1);
  EXPECT_EQ(utf8->getDatabaseName(), dir.text("two.db"));
  EXPECT_EQ(utf8->getHost(), u"");
  EXPECT_EQ(utf8->getPortNumber(), 0);
  EXPECT_EQ(LoadDatabase("sqlite", dir.file("two.db")), nullptr) << "type names keep their case";
  utf8->close();
  text->close();
}

TEST_F(Utf8FormsTest, TableInfoAndErrorsSpeakUtf8) {
  const Ref<TDBTable> table = db->getTableInfo("note", 0);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->columns.size(), 2u);
  EXPECT_EQ(table->columns[1]->name, u"t\u00EDtulo");

  db->executeQuery("SELECT * FROM \"n\xC3\xB6pe\"");
  ASSERT_EQ(db->hasError(), 1);
  const Ref<TDatabaseError>& e = db->error();
  EXPECT_EQ(e->messageUtf8(), toUtf8(e->error));
  EXPECT_NE(e->messageUtf8().find("no such table: n\xC3\xB6pe"), std::string::npos)
      << e->messageUtf8();
  EXPECT_EQ(e->toUtf8(), toUtf8(e->toString()));
}

TEST(Utf8ValueTest, StringValuesMadeFromUtf8KeepTheEmptyIsNullRule) {
  EXPECT_EQ(TDBString::Set("")->isNull(), 1);
  EXPECT_EQ(TDBString::Set(kTitle)->getString(), fromUtf8(kTitle));
  EXPECT_EQ(TDBString::Set(kTitle)->getUtf8(), kTitle);
  EXPECT_EQ(TDBString::Set(u"")->isNull(), 1) << "u\"\" still picks the Text form";
  EXPECT_EQ(TDBLong::Set(5)->getUtf8(), "") << "numbers have no text, as getString";
}

}  // namespace
}  // namespace dbframe::testing
