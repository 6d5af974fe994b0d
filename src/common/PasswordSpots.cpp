/*
 * Turns proxy logins into search lists once, at construction, then matches texts against them and
 * returns the stretches to hide. A text is searched as it stands for credentials and
 * short-password forms, and, when it may hold escapes, again with those read, where the KeyPieces
 * automaton looks for the decoded passwords too. Hits in the unescaped copy are mapped back to
 * positions in the original text. Finding changes none of the lists.
 */
#include "PasswordSpots.h"

#include "UnescapedText.h"

#include <QUrl>

namespace velk::secretkeys {

namespace {

// Needs i of at least 1, so standsAlone() tests for the start of the text first. A surrogate pair
// is joined because its halves, taken alone, never count as a letter or digit.
char32_t pointBefore(QStringView text, qsizetype i)
{
    const QChar c = text[i - 1];
    if (c.isLowSurrogate() && i >= 2 && text[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[i - 2], c);
    return c.unicode();
}

char32_t pointAt(QStringView text, qsizetype i)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(c, text[i + 1]);
    return c.unicode();
}

// A stretch that no letter or digit continues on either side.
bool standsAlone(QStringView text, qsizetype start, qsizetype end)
{
    return (start == 0 || !QChar::isLetterOrNumber(pointBefore(text, start)))
        && (end == text.size() || !QChar::isLetterOrNumber(pointAt(text, end)));
}

void appendNew(QStringList &list, const QString &text)
{
    // An empty entry would match at every position of a text.
    if (!text.isEmpty() && !list.contains(text))
        list.append(text);
}

} // namespace

PasswordSpots::PasswordSpots(const QList<ProxyLogin> &logins, qsizetype minWordChars, qsizetype minKeyChars,
                             qsizetype minPieceChars)
{
    KeyPieces::Secrets unescaped;
    for (const ProxyLogin &login : logins) {
        const QString decoded = QUrl::fromPercentEncoding(login.password.toUtf8());
        if (decoded.isEmpty())
            continue;
        const QString decodedUser = QUrl::fromPercentEncoding(login.user.toUtf8());
        for (const QString &pair :
             {decodedUser + QLatin1Char(':') + decoded, login.user + QLatin1Char(':') + login.password}) {
            // The padding is dropped so that a copy written without it matches too: "user:pw"
            // encodes to "dXNlcjpwdw==" and is kept as "dXNlcjpwdw".
            QString credential = QString::fromLatin1(pair.toUtf8().toBase64());
            while (credential.endsWith(QLatin1Char('=')))
                credential.chop(1);
            appendNew(m_credentials, credential);
        }
        unescaped.loginPasswords.append(decoded);
        // The login list has the password by now, whatever its length. One shorter than
        // minWordChars joins no further list, so it is found only within a login or a credential.
        if (decoded.size() >= minKeyChars) {
            unescaped.keys.append({decoded});
        } else if (decoded.size() >= minWordChars) {
            // One spelling is enough for the unescaped copy; the text as it stands needs each
            // form.
            appendNew(m_unescapedWords, decoded);
            for (const QString &form : passwordForms(login).password)
                appendNew(m_words, form);
        }
    }
    m_unescaped = std::make_unique<const KeyPieces>(unescaped, minKeyChars, minPieceChars);
}

PasswordSpots::~PasswordSpots() = default;

std::size_t PasswordSpots::tableBytes() const
{
    return m_unescaped->tableBytes();
}

void PasswordSpots::findPlain(QStringView text, const QStringList &words, std::vector<KeyPieces::Span> &spans) const
{
    for (const QString &credential : m_credentials) {
        if (credential.size() > text.size())
            continue; // a long password's credential: not even its search starts
        for (qsizetype at = text.indexOf(credential); at >= 0; at = text.indexOf(credential, at + 1)) {
            qsizetype end = at + credential.size();
            for (int pad = 0; pad < 2 && end < text.size() && text[end] == u'='; ++pad)
                ++end;
            spans.push_back({at, end, true});
        }
    }
    for (const QString &word : words) {
        for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
            // In "xpass1 pass1" the first "pass1" is refused for the "x" before it, and the search
            // goes on to the second.
            if (standsAlone(text, at, at + word.size()))
                spans.push_back({at, at + word.size(), true});
        }
    }
}

std::vector<KeyPieces::Span> PasswordSpots::find(QStringView text) const
{
    std::vector<KeyPieces::Span> spans;
    findPlain(text, m_words, spans);
    if (!UnescapedText::mayHoldEscapes(text))
        return spans;
    const UnescapedText unescaped(text);
    std::vector<KeyPieces::Span> found = m_unescaped->find(unescaped.text());
    findPlain(unescaped.text(), m_unescapedWords, found);
    // Positions differ between the two texts: an "@" written as "%40" is one character in the copy
    // and three in the original.
    for (const KeyPieces::Span &span : found)
        spans.push_back({unescaped.originalStart(span.start), unescaped.originalEnd(span.end), true});
    return spans;
}

} // namespace velk::secretkeys
