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

// Any run of this many characters of a held key is masked wherever it
// stands. Fewer would hide the prefixes that every key of a kind shares
// ("sk-or-v1-", "sk-proj-") and the app's own texts around them.
inline constexpr qsizetype kMinPieceChars = 12;

// True when the text holds a control character (C0, DEL or C1). Such a key
// is never stored, never sent and never enters a child's environment.
bool containsControlCharacter(QStringView text);

// The display form of a key: "" for "", six bullets up to 10 characters,
// else the first 7 characters, "…" and the last 4 (user-perceived
// characters).
QString mask(const QString &key);

// The text with every held key of at least kMinMaskedChars characters
// masked wherever it appears, and every piece of one:
//  - a whole key becomes its display form;
//  - a key's start (not the whole key) becomes its first 7 characters and
//    "…" (six bullets for keys of up to 10 characters), a "…" right after it
//    included: a start of kMinPieceChars or more characters wherever it
//    stands, a shorter one (from kMinMaskedChars on) where it ends the text
//    or a line or stands just before "…" (what a cut leaves of a key);
//  - any other run of kMinPieceChars or more characters of a key, as long as
//    it goes, becomes six bullets.
// Shorter keys are not searched for. Time grows with the text's length only
// (one pass, whatever it holds). Applying it twice changes nothing more.
// Passwords (a proxy's) are searched for the same way, but every stretch of
// one, the whole of it included, becomes six bullets: nothing of a
// password is shown.
QString maskHeldKeys(const QString &text, const QStringList &keys, const QStringList &passwords = {});

// Whether an environment variable carries an API key or secret: its name
// ends with "_API_KEY" or "_API_SECRET".
bool isKeyVariable(QStringView name);

// Whether a variable may be handed to a child process: not a key variable
// whose value holds a control character. Every child's environment (the
// overrides and what it inherits) is filtered by this rule.
bool mayEnterChildEnvironment(QStringView name, QStringView value);

} // namespace secretkeys

} // namespace velk
