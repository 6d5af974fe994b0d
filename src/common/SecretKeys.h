#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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

// A proxy's password shorter than kMinMaskedChars but of at least this
// many characters is masked wherever it stands as a word of its own. Fewer
// would blank the letters and numbers of the app's own texts.
inline constexpr qsizetype kMinWordChars = 4;

// True when the text holds a control character (C0, DEL or C1). Such a key
// is never stored, never sent and never enters a child's environment.
bool containsControlCharacter(QStringView text);

// The display form of a key: "" for "", six bullets up to 10 characters,
// else the first 7 characters, "…" and the last 4 (user-perceived
// characters).
QString mask(const QString &key);

// A proxy's login as its variable writes it (percent-encoded or not): the
// user, and the password, a secret like a key of which nothing is ever
// shown.
struct ProxyLogin {
    QString user;
    QString password;
    bool operator==(const ProxyLogin &other) const = default;
};

// Every form a program may print a proxy's password in.
struct PasswordForms {
    // The password as written, percent-decoded and percent-encoded (every
    // character but letters, digits and "-._~"), and each of the first two
    // as JSON writes it in a string ("\"" and "\\"; also with "\/" for
    // "/"; also with "\u00e9" for every character outside ASCII).
    QStringList password;
    // The base64 of "user:password" (the written and the decoded pair), as
    // a Proxy-Authorization header carries it, with and without its "="
    // padding, and with "\/" for "/".
    QStringList credential;
};
PasswordForms passwordForms(const ProxyLogin &login);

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
// A proxy's password becomes six bullets in any of its forms
// (passwordForms(), and whatever JSON or percent escapes a program chose,
// in either case of hex), whatever its length, where it stands in a login:
// after "user:" and before "@" (an address's user information, with a
// scheme or without), or as the credential after "Basic". The base64 of
// "user:password" becomes six bullets wherever it stands. A password of
// kMinWordChars up to kMinMaskedChars characters is masked where it stands
// as a word of its own too (no letter or digit right before or after it). A
// password of kMinMaskedChars or more characters (as written or decoded) is
// searched for anywhere too, in every form, the way keys are, but every
// stretch of it, the whole of it included, becomes six bullets: nothing of
// a password is shown. A form that spends several characters on each of the
// password's (percent-encoding, "\u" escapes, base64) counts the lengths
// above in the password's characters: its pieces are as much longer, so
// that ordinary escaped text sharing a letter or two with the password
// stays. The search table for one set of keys and logins is built once and
// kept (maskerFor()).
QString maskHeldKeys(const QString &text, const QStringList &keys, const QList<ProxyLogin> &logins = {});

class KeyPieces;
class PasswordSpots;

// The masking of maskHeldKeys() for one set of keys and logins, its search
// table built once. Safe to use from any thread.
class Masker {
public:
    Masker(const QStringList &keys, const QList<ProxyLogin> &logins);
    ~Masker();

    QString mask(const QString &text) const;

    const QStringList &keys() const { return m_keys; }
    const QList<ProxyLogin> &logins() const { return m_logins; }
    // The bytes of its search table.
    std::size_t tableBytes() const;

private:
    struct Replacement {
        QString text;
        QString whole;
        QString start;
    };
    QString replacement(QStringView piece, bool login) const;

    QStringList m_keys;
    QList<ProxyLogin> m_logins;
    std::unique_ptr<const KeyPieces> m_pieces;
    std::unique_ptr<const PasswordSpots> m_spots; // none without logins
    // The searched texts with their masks, passwords first.
    std::vector<Replacement> m_replacements;
};

// The masker for the keys and logins: the same one for the same set while
// it is among the few used last; built only when it is not.
std::shared_ptr<const Masker> maskerFor(const QStringList &keys, const QList<ProxyLogin> &logins);

// How many maskers this process has built.
quint64 maskersBuilt();

// Whether an environment variable carries an API key or secret: its name
// ends with "_API_KEY" or "_API_SECRET".
bool isKeyVariable(QStringView name);

// Whether a variable may be handed to a child process: not a key variable
// whose value holds a control character. Every child's environment (the
// overrides and what it inherits) is filtered by this rule.
bool mayEnterChildEnvironment(QStringView name, QStringView value);

} // namespace secretkeys

} // namespace velk
