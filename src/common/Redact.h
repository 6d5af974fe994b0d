#pragma once

#include <QString>

namespace velk {

// Makes a text safe to log, show or copy: the string value of every JSON key
// whose name contains "token" (in any case) becomes "<redacted N chars>",
// every URL with a query becomes scheme://host/path followed by "?…", and
// the password in a URL's user information (scheme://user:password@host)
// becomes six bullets. Works on free text that holds JSON, also JSON cut off
// in the middle of a value. Applying it twice changes nothing more.
QString redactSecrets(const QString &text);

} // namespace velk
