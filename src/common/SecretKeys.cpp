#include "SecretKeys.h"

#include "KeyPieces.h"
#include "Text.h"

#include <algorithm>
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

// A searched key with its two masks, worked out once per text.
struct MaskedKey {
    QString key;
    QString whole;
    QString start;
};

// What replaces one stretch that KeyPieces found: a whole key its display
// form, a key's start what a cut leaves of it, any other piece six bullets.
QString maskPiece(QStringView piece, const std::vector<MaskedKey> &keys)
{
    for (const MaskedKey &k : keys) {
        if (piece == k.key)
            return k.whole;
    }
    QString masked;
    for (const MaskedKey &k : keys) {
        if (k.key.size() > piece.size() && QStringView(k.key).startsWith(piece)) {
            masked = k.start;
            if (!masked.endsWith(kEllipsis))
                return masked; // the safer form when two keys share this start
        }
    }
    return masked.isEmpty() ? QString(6, QChar(0x2022)) : masked;
}

} // namespace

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

QString maskHeldKeys(const QString &text, const QStringList &keys, const QStringList &passwords)
{
    const KeyPieces pieces(keys + passwords, kMinMaskedChars, kMinPieceChars);
    const std::vector<KeyPieces::Span> spans = pieces.find(text);
    if (spans.empty())
        return text;
    // Passwords first: a key that is also a password is shown as one.
    std::vector<MaskedKey> masked;
    const QString bullets(6, QChar(0x2022));
    for (const QString &password : passwords) {
        if (pieces.keys().contains(password))
            masked.push_back(MaskedKey{password, bullets, bullets});
    }
    for (const QString &key : pieces.keys()) {
        if (!passwords.contains(key))
            masked.push_back(MaskedKey{key, mask(key), maskFragment(key)});
    }
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const KeyPieces::Span &span = spans[i];
        out.append(QStringView(text).mid(copied, span.start - copied));
        const QString replacement = maskPiece(QStringView(text).mid(span.start, span.end - span.start), masked);
        out.append(replacement);
        copied = span.end;
        // A mask that ends in its own "…" takes the place of the cut's mark.
        const bool nextStartsHere = i + 1 < spans.size() && spans[i + 1].start == copied;
        if (replacement.endsWith(kEllipsis) && copied < text.size() && text.at(copied) == kEllipsis && !nextStartsHere)
            ++copied;
    }
    out.append(QStringView(text).mid(copied));
    return out;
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
