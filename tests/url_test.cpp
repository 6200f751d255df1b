// Tests of reading connection URLs: every SQLite, PostgreSQL and MariaDB form,
// percent-escapes, and the reasons for refusing a bad one (never showing the password).
#include <gtest/gtest.h>

#include <string>

#include "database/textconv.h"
#include "database/url.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

// The parsed settings in one line, for table comparisons.
std::string describe(const TDBConnectionUrl& u) {
  return toUtf8(u.type) + " name=" + toUtf8(u.dbname) + " host=" + toUtf8(u.host) +
         " port=" + std::to_string(u.port) + " user=" + toUtf8(u.user) +
         " password=" + toUtf8(u.password) + " options=" + toUtf8(u.options);
}

TEST(ConnectionUrlTest, WellFormedUrls) {
  const struct {
    const char* url;
    const char* settings;
  } cases[] = {
      {"sqlite:relative.db", "SQLITE name=relative.db host= port=0 user= password= options="},
      {"sqlite:/abs/path.db", "SQLITE name=/abs/path.db host= port=0 user= password= options="},
      {"sqlite:///abs/path.db", "SQLITE name=/abs/path.db host= port=0 user= password= options="},
      {"sqlite::memory:", "SQLITE name=:memory: host= port=0 user= password= options="},
      {"SQLite:dir/x.db", "SQLITE name=dir/x.db host= port=0 user= password= options="},
      {"sqlite:my%20notes%3F%23.db",
       "SQLITE name=my notes?#.db host= port=0 user= password= options="},
      {"sqlite:caf%C3%A9.db", "SQLITE name=caf\xc3\xa9.db host= port=0 user= password= options="},
      {"sqlite:a+b.db?", "SQLITE name=a+b.db host= port=0 user= password= options="},
      {"sqlite:x.db?busy_timeout=2000&journal_mode=wal",
       "SQLITE name=x.db host= port=0 user= password= options=busy_timeout=2000;journal_mode=wal"},
      {"sqlite:x.db?&a=%3D1&&b=", "SQLITE name=x.db host= port=0 user= password= options=a==1;b="},
      {"postgresql://ann:s%40cret@db.example:5433/notes?sslmode=require&connect_timeout=5",
       "POSTGRESQL name=notes host=db.example port=5433 user=ann password=s@cret "
       "options=sslmode=require;connect_timeout=5"},
      {"postgres://localhost", "POSTGRESQL name= host=localhost port=0 user= password= options="},
      {"postgresql://", "POSTGRESQL name= host= port=0 user= password= options="},
      {"postgresql://ann@/notes", "POSTGRESQL name=notes host= port=0 user=ann password= options="},
      {"postgresql://ann:@h/", "POSTGRESQL name= host=h port=0 user=ann password= options="},
      {"postgresql://%2Frun%2Fpostgresql/notes",
       "POSTGRESQL name=notes host=/run/postgresql port=0 user= password= options="},
      {"postgresql:///notes?host=/tmp/pg%20sock&port=6000&user=bo&password=p%26w",
       "POSTGRESQL name=notes host=/tmp/pg sock port=6000 user=bo password=p&w options="},
      {"postgresql://h?dbname=other",
       "POSTGRESQL name=other host=h port=0 user= password= options="},
      {"postgresql://[::1]:5432/d",
       "POSTGRESQL name=d host=::1 port=5432 user= password= options="},
      {"postgresql://a%3Ab:c:d@h/d",
       "POSTGRESQL name=d host=h port=0 user=a:b password=c:d options="},
      // libpq's lists of servers, kept whole: a list of ports goes as the option port.
      {"postgresql://app@/db?host=/run/a,/run/b&port=5432,5433&target_session_attrs=read-write",
       "POSTGRESQL name=db host=/run/a,/run/b port=0 user=app password= "
       "options=port=5432,5433;target_session_attrs=read-write"},
      {"postgresql://h1,h2/db?port=5432&target_session_attrs=prefer-standby",
       "POSTGRESQL name=db host=h1,h2 port=5432 user= password= "
       "options=target_session_attrs=prefer-standby"},
      {"postgresql:///db?port=1,,3&host=a,b,c",
       "POSTGRESQL name=db host=a,b,c port=0 user= password= options=port=1,,3"},
      {"mariadb://app:s%40cret@db.example:3307/shop?socket=/run/mysqld/mysqld.sock&compress=on",
       "MARIADB name=shop host=db.example port=3307 user=app password=s@cret "
       "options=socket=/run/mysqld/mysqld.sock;compress=on"},
      {"MySQL://app@localhost/shop",
       "MYSQL name=shop host=localhost port=0 user=app password= options="},
      {"mariadb:///shop?user=app&password=p%26w",
       "MARIADB name=shop host= port=0 user=app password=p&w options="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TDBConnectionUrl u;
    std::string why;
    ASSERT_EQ(ParseConnectionUrl(c.url, u, &why), 1) << why;
    EXPECT_EQ(describe(u), c.settings);
    EXPECT_EQ(u.server, Text());
  }
}

TEST(ConnectionUrlTest, BadUrlsAnswerAReasonAndLeaveTheResultAlone) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"", "not a connection URL: it must begin with sqlite:, postgresql: or mariadb:"},
      {"notes.db", "not a connection URL: it must begin with sqlite:, postgresql: or mariadb:"},
      {"/abs/x.db:y", "not a connection URL: it must begin with sqlite:, postgresql: or mariadb:"},
      {"oracle://h/d", "unknown scheme: use sqlite:, postgresql: or mariadb:"},
      {"mariadb:notes", "a mariadb URL begins with mariadb://"},
      {"mysql://h:0/d", "the port is not a number from 1 to 65535"},
      {"mariadb://u@h/d?user=v", "the user is given twice"},
      {"sqlite:", "the URL names no database"},
      {"sqlite:?busy_timeout=1", "the URL names no database"},
      {"sqlite://host/x.db",
       "a sqlite URL names no host: write sqlite:///abs/path.db or sqlite:relative.db"},
      {"sqlite://x.db",
       "a sqlite URL names no host: write sqlite:///abs/path.db or sqlite:relative.db"},
      {"sqlite:x%2.db", "bad percent escape in the database name (write %25 for '%')"},
      {"sqlite:x%zz.db", "bad percent escape in the database name (write %25 for '%')"},
      {"sqlite:x.db%", "bad percent escape in the database name (write %25 for '%')"},
      {"sqlite:x%00.db", "the database name holds a NUL character (%00)"},
      // Bytes that decode to no character at all name no database either (SQLite would
      // open a private temporary one), and those that decode to a NUL are refused alike.
      {"sqlite:%BA", "the URL names no database"},
      {"sqlite:\xc3", "the URL names no database"},
      {"sqlite:x%F8%80%80.db", "the database name holds a NUL character (%00)"},
      {"postgresql://h/d%F8%80%80x", "the database name holds a NUL character (%00)"},
      {"postgresql://u:%F8%80%80@h/d", "the password holds a NUL character (%00)"},
      {"sqlite:x.db#top", "a connection URL has no fragment: write '#' as %23"},
      {"sqlite:x.db?busy_timeout", "query parameter 1 has no '='"},
      {"sqlite:x.db?a=1&&b", "query parameter 2 has no '='"},
      {"sqlite:x.db?=1", "a query parameter has an empty name"},
      {"sqlite:x.db?a=1%3Bb=2", "query parameter 1 holds a ';', which options cannot carry"},
      {"sqlite:x.db?a=%G0", "bad percent escape in the query (write %25 for '%')"},
      {"postgresql:notes", "a postgresql URL begins with postgresql://"},
      {"postgresql://h:0/d", "the port is not a number from 1 to 65535"},
      {"postgresql://h:65536/d", "the port is not a number from 1 to 65535"},
      {"postgresql://h:/d", "the port is not a number from 1 to 65535"},
      {"postgresql://h:54x/d", "the port is not a number from 1 to 65535"},
      {"postgresql://h:5432,5433/d", "the port is not a number from 1 to 65535"},
      {"postgresql://h/d?port=99999999999", "the port is not a number from 1 to 65535"},
      {"postgresql:///d?host=a,b&port=1,2,3", "the URL gives 3 ports for 2 hosts"},
      {"postgresql://h/d?port=1,2", "the URL gives 2 ports for 1 host"},
      {"postgresql:///d?host=a,b&port=1,x", "the port is not a number from 1 to 65535"},
      {"postgresql:///d?host=a,b&port=,", "the port is not a number from 1 to 65535"},
      {"postgresql://h:1/d?port=2,3", "the port is given twice"},
      {"postgresql://[::1/d", "an IPv6 host lacks its closing ']'"},
      {"postgresql://[::1]x/d", "text follows the IPv6 host"},
      {"postgresql://h/d?host=other", "the host is given twice"},
      {"postgresql://u@h/d?user=v", "the user is given twice"},
      {"postgresql://u:pw@h/d?password=other", "the password is given twice"},
      {"postgresql://h:1/d?port=2", "the port is given twice"},
      {"postgresql://h/d?dbname=e", "the dbname is given twice"},
      {"postgresql://u:s%ZZecret@h/d", "bad percent escape in the password (write %25 for '%')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TDBConnectionUrl u;
    u.host = u"untouched";
    std::string why;
    EXPECT_EQ(ParseConnectionUrl(c.url, u, &why), 0);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(u.host, u"untouched");
    EXPECT_EQ(u.type, Text());
    EXPECT_EQ(ParseConnectionUrl(c.url, u), 0);  // no reason wanted
  }
}

// A password reaches the settings, never a reason, whatever fails after it.
TEST(ConnectionUrlTest, ReasonsNeverHoldThePassword) {
  for (const char* url :
       {"postgresql://u:hunter2@h:x/d", "postgresql://u:hunter2@h/d?x=%",
        "postgresql://u:hunter2@h/d?password=hunter2", "postgresql://u:hunter2@[h/d",
        "postgresql://u:hunter2@h/d#f", "postgresql://u:hunter2@h/%00"}) {
    SCOPED_TRACE(url);
    TDBConnectionUrl u;
    std::string why;
    EXPECT_EQ(ParseConnectionUrl(url, u, &why), 0);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  }
}

// A password written without its escapes spills into the parts after it. Whatever part
// then fails names that part, and no reason holds any piece of the password.
TEST(ConnectionUrlTest, ReasonsHoldNoPieceOfAPasswordThatSpilled) {
  const struct {
    const char* url;
    std::string password;
  } cases[] = {
      {"postgresql://app:Hunter2?Tail99@host/db", "Hunter2?Tail99"},
      {"postgresql://app@host/db?password=Hunter2&Tail77", "Hunter2&Tail77"},
      {"postgresql://app@host/db?password=Hunter2&Tail77=x%3By", "Hunter2&Tail77=x%3By"},
      {"postgresql://app:Hunter2:Tail55@host/db", "Hunter2:Tail55"},
      {"Hunter2://app@host/db", "Hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TDBConnectionUrl u;
    std::string why;
    const int32_t parsed = ParseConnectionUrl(c.url, u, &why);
    EXPECT_EQ(parsed, why.empty() ? 1 : 0);
    for (std::size_t i = 0; i + 4 <= c.password.size(); ++i) {
      EXPECT_EQ(why.find(c.password.substr(i, 4)), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace dbframe::testing
