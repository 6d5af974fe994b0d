#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

#include <utility>

namespace velk {

// The one place for the rules every API key follows on its way through the
// app: how a key is shown, how held keys are
// masked in texts that are shown or copied, and which keys may be sent or
// handed to a child at all.
namespace secretkeys {

// A key is searched for in texts only from this many characters on: shorter
// "keys" would rewrite the app's own fixed texts (a key "401" in "HTTP 401").
inline constexpr qsizetype kMinMaskedChars = 8;

// True when the text holds a control character (C0, DEL or C1). Such a key
// is never stored, never sent and never enters a child's environment.
bool containsControlCharacter(QStringView text);

// The display form of a key: "" for "", six bullets up to 10 characters,
// else the first 7 characters, "…" and the last 4 (user-perceived
// characters).
QString mask(const QString &key);

// The text with every held key of at least kMinMaskedChars characters
// replaced by its display form wherever it appears, and every prefix of such
// a key of at least kMinMaskedChars characters that ends the text or a line,
// or stands just before "…" (what a cut leaves of a key), replaced by its
// first 7 characters and "…" (six bullets for keys of up to 10 characters).
// Shorter keys are not searched for. Applying it twice changes nothing more.
QString maskHeldKeys(const QString &text, const QStringList &keys);

// Whether an environment variable carries an API key or secret: its name
// ends with "_API_KEY" or "_API_SECRET".
bool isKeyVariable(QStringView name);

// Whether a variable may be handed to a child process: not a key variable
// whose value holds a control character. Every child's environment (the
// overrides and what it inherits) is filtered by this rule.
bool mayEnterChildEnvironment(QStringView name, QStringView value);

} // namespace secretkeys

} // namespace velk
