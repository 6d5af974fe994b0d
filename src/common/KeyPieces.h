#pragma once

#include <QHash>
#include <QList>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <limits>
#include <vector>

namespace velk::secretkeys {

// Finds where held keys, or pieces of them, stand in a text, in one pass over
// the text (a suffix automaton of the keys tells, at each character, the
// longest run ending there that some key holds). Built once per set of keys;
// finding changes nothing and is safe from any thread. Its table grows with
// the keys' total length, not with the number of distinct characters they
// use.
class KeyPieces {
public:
    // A text searched for anywhere: a key, or a spelling of one (an encoding
    // that spends more than one character on each of the secret's).
    struct Key {
        QString text;
        // How many characters of the secret the text stands for; -1: as many
        // as it has. The lengths below count the secret's characters: an
        // encoding's whole text, starts and pieces need as many more of its
        // own as it spends.
        qsizetype chars = -1;
    };

    // What is searched for. A login's password and credential are found,
    // whatever their length, only where they stand in a login; the keys (a
    // password's forms among them, when it is long enough) anywhere.
    struct Secrets {
        // Found anywhere, whole and in pieces (from minKeyChars on).
        QList<Key> keys;
        // Found between a ":" and an "@": the password of an address's
        // user information ("user:password@host"), with a scheme or without.
        QStringList loginPasswords;
        // Found as the credential after the word "Basic" and blanks
        // ("Proxy-Authorization: Basic dXNlcjpwYXNz").
        QStringList basicCredentials;
    };

    // Where a stretch to be masked stands: [start, end).
    struct Span {
        qsizetype start = 0;
        qsizetype end = 0;
        // Some of it was found in a login: nothing of it may be shown.
        bool login = false;
    };

    // Keys of fewer than minKeyChars characters are not searched for.
    KeyPieces(const Secrets &secrets, qsizetype minKeyChars, qsizetype minPieceChars);

    // The stretches of the text to mask, in order, none overlapping or
    // splitting a surrogate pair:
    //  - every whole searched key;
    //  - every run of minPieceChars or more characters that a key holds,
    //    extended as far as it goes;
    //  - a key's first minKeyChars or more characters (not the whole key)
    //    that end the text or a line or stand just before "…";
    //  - every login password between ":" and "@", and every Basic
    //    credential standing whole after "Basic".
    // For a spelling, the lengths count the characters of the secret it
    // stands for. Overlapping stretches are joined into one.
    std::vector<Span> find(QStringView text) const;

    // The searched keys, without repeats.
    const QStringList &keys() const { return m_keys; }

    // The bytes the search table takes.
    std::size_t tableBytes() const;

private:
    struct State {
        int len = 0;
        int link = -1;
        // The fewest characters of a piece of a key that holds this state's
        // texts (the least over those keys).
        int pieceLen = 0;
        // The longest text of this state or of its suffix links that is a
        // piece of such a length; 0 when none is.
        int pieceRun = 0;
    };
    // A transition of a state on one column, sorted by column within the
    // state.
    struct Edge {
        int column = 0;
        int target = 0;
    };
    // A searched text with the fewest of its own characters that a start
    // and a piece of it need.
    struct Searched {
        QString text;
        qsizetype startLen = 0;
        qsizetype pieceLen = 0;
    };

    int column(char16_t c) const;
    int next(int state, int column) const;
    qsizetype startBefore(QStringView text, qsizetype end, qsizetype run) const;
    void build();

    QStringList m_keys;
    std::vector<Searched> m_searched;  // m_keys with their lengths
    std::vector<Searched> m_wholeOnly; // shorter than a piece: found whole only
    QStringList m_loginPasswords;
    QStringList m_basicCredentials;
    qsizetype m_minKeyChars = 0;
    qsizetype m_longestStart = 0; // of a start shorter than a piece
    qsizetype m_shortestPiece = std::numeric_limits<qsizetype>::max();

    // The automaton over the keys: every state's edges, one stretch of
    // m_edges each (m_firstEdge[s] up to m_firstEdge[s + 1]), and the first
    // state's as a table by column, the one nearly every character of a
    // text without keys asks.
    std::vector<State> m_states;
    std::vector<int> m_firstEdge;
    std::vector<Edge> m_edges;
    std::vector<int> m_rootNext;
    // Every state's edges by column, when that table is small; else empty.
    std::vector<int> m_dense;
    int m_asciiColumn[128];
    QHash<char16_t, int> m_otherColumn;
};

} // namespace velk::secretkeys
