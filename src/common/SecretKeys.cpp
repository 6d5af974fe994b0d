#include "SecretKeys.h"

#include "KeyPieces.h"
#include "PasswordSpots.h"
#include "Text.h"

#include <QUrl>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace velk::secretkeys {

namespace {

const QChar kEllipsis(0x2026);

// What is left of a key that a cut shortened: never more than its first 7
// characters.
QString maskFragment(const QString &key)
{
    if (text::graphemeCount(key) <= 10)
        return QString(6, QChar(0x2022));
    return text::graphemeLeft(key, 7) + kEllipsis;
}

const QString kBullets(6, QChar(0x2022));

// The search tables kept for the sets of secrets used last.
constexpr size_t kKeptMaskers = 4;

std::atomic<quint64> &builtCount()
{
    static std::atomic<quint64> count{0};
    return count;
}

// A text as JSON writes it inside a string: quotes, backslashes and control
// characters escaped, "/" too when `slash`, every character outside ASCII
// as "\u" and four hex digits when `ascii`.
QString jsonEscaped(const QString &text, bool slash, bool ascii)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\' || (slash && u == u'/')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (u == u'\b') {
            out += QLatin1StringView("\\b");
        } else if (u == u'\f') {
            out += QLatin1StringView("\\f");
        } else if (u == u'\n') {
            out += QLatin1StringView("\\n");
        } else if (u == u'\r') {
            out += QLatin1StringView("\\r");
        } else if (u == u'\t') {
            out += QLatin1StringView("\\t");
        } else if (u < 0x20 || (ascii && u >= 0x7f)) {
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

void appendNew(QStringList &list, const QString &text)
{
    if (!text.isEmpty() && !list.contains(text))
        list.append(text);
}

} // namespace

PasswordForms passwordForms(const ProxyLogin &login)
{
    PasswordForms forms;
    const QString written = login.password;
    const QString decoded = QUrl::fromPercentEncoding(written.toUtf8());
    appendNew(forms.password, written);
    appendNew(forms.password, decoded);
    appendNew(forms.password, QString::fromLatin1(QUrl::toPercentEncoding(decoded)));
    for (const QString &password : {written, decoded}) {
        appendNew(forms.password, jsonEscaped(password, false, false));
        appendNew(forms.password, jsonEscaped(password, true, false));
        appendNew(forms.password, jsonEscaped(password, false, true));
    }
    if (forms.password.isEmpty())
        return forms;
    const QString decodedUser = QUrl::fromPercentEncoding(login.user.toUtf8());
    for (const auto &[user, password] : {std::pair{decodedUser, decoded}, std::pair{login.user, written}}) {
        const QString padded = QString::fromLatin1((user + QLatin1Char(':') + password).toUtf8().toBase64());
        QString bare = padded;
        while (bare.endsWith(QLatin1Char('=')))
            bare.chop(1);
        for (const QString &credential : {padded, bare}) {
            appendNew(forms.credential, credential);
            appendNew(forms.credential, jsonEscaped(credential, true, false));
        }
    }
    return forms;
}

Masker::Masker(const QStringList &keys, const QList<ProxyLogin> &logins) : m_keys(keys), m_logins(logins)
{
    KeyPieces::Secrets secrets;
    QStringList passwords;
    for (const ProxyLogin &login : logins) {
        const PasswordForms forms = passwordForms(login);
        secrets.loginPasswords += forms.password;
        secrets.basicCredentials += forms.credential;
        // Each form stands for the password as written (that one) or as
        // decoded (every other).
        const qsizetype decoded = QUrl::fromPercentEncoding(login.password.toUtf8()).size();
        for (const QString &form : forms.password + forms.credential) {
            secrets.keys.append({form, form == login.password ? form.size() : decoded});
            appendNew(passwords, form);
        }
    }
    for (const QString &key : keys)
        secrets.keys.append({key});
    m_pieces = std::make_unique<const KeyPieces>(secrets, kMinMaskedChars, kMinPieceChars);
    if (!logins.isEmpty())
        m_spots = std::make_unique<const PasswordSpots>(logins, kMinWordChars, kMinMaskedChars, kMinPieceChars);
    // Passwords first: a key that is also a password is shown as one.
    for (const QString &password : std::as_const(passwords)) {
        if (m_pieces->keys().contains(password))
            m_replacements.push_back(Replacement{password, kBullets, kBullets});
    }
    for (const QString &key : m_pieces->keys()) {
        if (!passwords.contains(key))
            m_replacements.push_back(Replacement{key, secretkeys::mask(key), maskFragment(key)});
    }
}

Masker::~Masker() = default;

std::size_t Masker::tableBytes() const
{
    return m_pieces->tableBytes() + (m_spots ? m_spots->tableBytes() : 0);
}

// The stretches to mask: those of the keys and of the passwords' fixed
// spellings, joined with those of the passwords' other spellings where
// they overlap.
static std::vector<KeyPieces::Span> spansIn(QStringView text, const KeyPieces &pieces, const PasswordSpots *spots)
{
    std::vector<KeyPieces::Span> found = pieces.find(text);
    if (!spots)
        return found;
    std::vector<KeyPieces::Span> more = spots->find(text);
    if (more.empty())
        return found;
    found.insert(found.end(), more.begin(), more.end());
    std::sort(found.begin(), found.end(),
              [](const KeyPieces::Span &a, const KeyPieces::Span &b) { return a.start < b.start; });
    std::vector<KeyPieces::Span> joined;
    for (const KeyPieces::Span &span : found) {
        if (!joined.empty() && span.start < joined.back().end) {
            joined.back().end = std::max(joined.back().end, span.end);
            joined.back().login = joined.back().login || span.login;
        } else {
            joined.push_back(span);
        }
    }
    return joined;
}

// What replaces one stretch that KeyPieces found: a whole key its display
// form, a key's start what a cut leaves of it, a password in a login and any
// other piece six bullets.
QString Masker::replacement(QStringView piece, bool login) const
{
    if (login)
        return kBullets;
    for (const Replacement &r : m_replacements) {
        if (piece == r.text)
            return r.whole;
    }
    QString masked;
    for (const Replacement &r : m_replacements) {
        if (r.text.size() > piece.size() && QStringView(r.text).startsWith(piece)) {
            masked = r.start;
            if (!masked.endsWith(kEllipsis))
                return masked; // the safer form when two keys share this start
        }
    }
    return masked.isEmpty() ? kBullets : masked;
}

QString Masker::mask(const QString &text) const
{
    const std::vector<KeyPieces::Span> spans = spansIn(text, *m_pieces, m_spots.get());
    if (spans.empty())
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const KeyPieces::Span &span = spans[i];
        out.append(QStringView(text).mid(copied, span.start - copied));
        const QString masked = replacement(QStringView(text).mid(span.start, span.end - span.start), span.login);
        out.append(masked);
        copied = span.end;
        // A mask that ends in its own "…" takes the place of the cut's mark.
        const bool nextStartsHere = i + 1 < spans.size() && spans[i + 1].start == copied;
        if (masked.endsWith(kEllipsis) && copied < text.size() && text.at(copied) == kEllipsis && !nextStartsHere)
            ++copied;
    }
    out.append(QStringView(text).mid(copied));
    return out;
}

std::shared_ptr<const Masker> maskerFor(const QStringList &keys, const QList<ProxyLogin> &logins)
{
    static std::mutex lock;
    static std::vector<std::shared_ptr<const Masker>> kept; // the one used last at the back
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if ((*it)->keys() == keys && (*it)->logins() == logins) {
                std::shared_ptr<const Masker> found = *it;
                kept.erase(it);
                kept.push_back(found);
                return found;
            }
        }
    }
    // Built outside the lock: another thread's texts need not wait for it.
    std::shared_ptr<const Masker> built = std::make_shared<const Masker>(keys, logins);
    ++builtCount();
    const std::lock_guard<std::mutex> hold(lock);
    kept.push_back(built);
    if (kept.size() > kKeptMaskers)
        kept.erase(kept.begin());
    return built;
}

quint64 maskersBuilt()
{
    return builtCount().load();
}

bool containsControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString mask(const QString &key)
{
    const qsizetype n = text::graphemeCount(key);
    if (n == 0)
        return QString();
    if (n <= 10)
        return QString(6, QChar(0x2022));
    return text::graphemeLeft(key, 7) + kEllipsis + text::graphemeRight(key, 4);
}

QString maskHeldKeys(const QString &text, const QStringList &keys, const QList<ProxyLogin> &logins)
{
    if (keys.isEmpty() && logins.isEmpty())
        return text;
    return maskerFor(keys, logins)->mask(text);
}

bool isKeyVariable(QStringView name)
{
    return name.endsWith(QLatin1StringView("_API_KEY")) || name.endsWith(QLatin1StringView("_API_SECRET"));
}

bool mayEnterChildEnvironment(QStringView name, QStringView value)
{
    return !(isKeyVariable(name) && containsControlCharacter(value));
}

} // namespace velk::secretkeys
