// Opening a database from one connection URL instead of eight settings.
#pragma once

#include <string>
#include <string_view>

#include "database/connection.h"
#include "database/url.h"

namespace dbframe {

// The connection that LoadDatabase answers for the URL's type and settings (see
// ParseConnectionUrl for the forms), e.g. Connect("sqlite:notes.db?busy_timeout=2000").
// None for a malformed URL, an unknown scheme or a driver that is not linked in; the
// reason is then written to *why when why is not null. A connection whose database did
// not open is answered as LoadDatabase answers it (test isOpen()), and its reason
// (openError(), or the recorded error for a refused option) is written to *why as well.
// Reasons never hold the password.
Ref<TDBConnection> Connect(std::string_view url, std::string* why = nullptr);
Ref<TDBConnection> Connect(const Text& url, std::string* why = nullptr);

}  // namespace dbframe
