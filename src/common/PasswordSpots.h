#pragma once

#include "KeyPieces.h"
#include "SecretKeys.h"

#include <QList>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <vector>

namespace velk::secretkeys {

// Finds a proxy's password where the fixed spellings that KeyPieces searches
// for cannot: spelled with escapes of a program's own choosing, as the
// base64 of "user:password" anywhere, or, when short, as a word of its own.
// Built once per set of logins; finding is safe from any thread.
class PasswordSpots {
public:
    // Passwords of fewer than minKeyChars characters (as decoded) but at
    // least minWordChars are found as whole words; longer ones anywhere,
    // whole and in pieces of minPieceChars, as KeyPieces finds keys.
    PasswordSpots(const QList<ProxyLogin> &logins, qsizetype minWordChars, qsizetype minKeyChars,
                  qsizetype minPieceChars);
    ~PasswordSpots();

    // Every stretch of the text that spells a password or a credential, all
    // marked as logins (nothing of them is shown), in no particular order
    // and possibly overlapping:
    //  - the base64 of "user:password" (the written and the decoded pair),
    //    its "=" padding included, wherever it stands;
    //  - a password of minWordChars up to minKeyChars characters, in any of
    //    the forms passwordForms() gives, where no letter or digit stands
    //    right before or after it;
    //  - in the text with its JSON and percent escapes read (either case of
    //    hex, whichever characters were escaped): the decoded password in a
    //    login (":" password "@"), whole and in pieces when it is long, as a
    //    word of its own when short, and the base64 above.
    std::vector<KeyPieces::Span> find(QStringView text) const;

    // The bytes of its search table.
    std::size_t tableBytes() const;

private:
    void findPlain(QStringView text, const QStringList &words, std::vector<KeyPieces::Span> &spans) const;

    QStringList m_credentials;    // without padding
    QStringList m_words;          // every form of a short password
    QStringList m_unescapedWords; // short passwords as decoded
    std::unique_ptr<const KeyPieces> m_unescaped;
};

} // namespace velk::secretkeys
