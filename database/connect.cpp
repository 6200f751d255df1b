// Connect: a connection URL through the loader chain.
#include "database/connect.h"

#include "database/error.h"
#include "database/textconv.h"

namespace dbframe {

Ref<TDBConnection> Connect(std::string_view url, std::string* why) {
  TDBConnectionUrl settings;
  if (ParseConnectionUrl(url, settings, why) == 0) return nullptr;
  Ref<TDBConnection> db =
      LoadDatabase(settings.type, settings.dbname, settings.host, settings.port, settings.user,
                   settings.password, settings.server, settings.options);
  if (!db) {
    // No loader of this type answered with a connection.
    if (why != nullptr) {
      *why = "no " + toUtf8(settings.type) +
             " driver is linked in: link its library and include its header";
    }
    return nullptr;
  }
  // An unopened connection is still returned. Its reason is the driver's open message, else the
  // recorded error, else a fixed sentence, so why is not left empty.
  if (db->isOpen() == 0 && why != nullptr) {
    *why = db->openErrorUtf8();
    if (why->empty() && db->hasError() == 1) *why = toUtf8(db->error()->error);
    if (why->empty()) *why = "the database did not open";
  }
  return db;
}

Ref<TDBConnection> Connect(const Text& url, std::string* why) {
  // The temporary UTF-8 string lives until the call returns, so the view into it stays valid.
  return Connect(toUtf8(url), why);
}

}  // namespace dbframe
