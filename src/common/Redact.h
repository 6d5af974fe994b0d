#pragma once

#include <QString>
#include <QStringList>

namespace velk {

// Makes a text safe to log, show or copy: the string value of every JSON key
// whose name contains "token" (in any case) becomes "<redacted N chars>",
// every URL with a query becomes scheme://host/path followed by "?…", and
// the password in a URL's user information (scheme://user:password@host)
// becomes six bullets. Works on free text that holds JSON, also JSON cut off
// in the middle of a value. Applying it twice changes nothing more.
QString redactSecrets(const QString &text);

// What a text must be before it is cut to be shown, logged or copied: every
// proxy password the app holds (heldProxyLogins()) and every one of the keys
// masked as secretkeys::maskHeldKeys() masks them, then redacted as above.
// A cut of the result shows no piece of a secret.
QString redactHeldSecrets(const QString &text, const QStringList &keys = {});

} // namespace velk
