#pragma once

#include <QHash>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace velk::secretkeys {

// Finds where held keys, or pieces of them, stand in a text, in one pass over
// the text (a suffix automaton of the keys tells, at each character, the
// longest run ending there that some key holds). Built once per set of keys;
// finding changes nothing and is safe from any thread.
class KeyPieces {
public:
    // Where a stretch to be masked stands: [start, end).
    struct Span {
        qsizetype start = 0;
        qsizetype end = 0;
    };

    // Keys shorter than minKeyChars are not searched for.
    KeyPieces(const QStringList &keys, qsizetype minKeyChars, qsizetype minPieceChars);

    // The stretches of the text to mask, in order, none overlapping or
    // splitting a surrogate pair:
    //  - every whole searched key;
    //  - every run of minPieceChars or more characters that a key holds,
    //    extended as far as it goes;
    //  - a key's first minKeyChars or more characters (not the whole key)
    //    that end the text or a line or stand just before "…".
    // Overlapping stretches are joined into one.
    std::vector<Span> find(QStringView text) const;

    // The searched keys, without repeats.
    const QStringList &keys() const { return m_keys; }

private:
    struct State {
        qsizetype len = 0;
        int link = -1;
    };

    int column(char16_t c) const;
    int next(int state, int column) const { return m_next[size_t(state) * size_t(m_columns) + size_t(column)]; }
    int &nextRef(int state, int column) { return m_next[size_t(state) * size_t(m_columns) + size_t(column)]; }
    int addState(qsizetype len, int link);
    void extend(int column);
    qsizetype startBefore(QStringView text, qsizetype end, qsizetype run) const;

    QStringList m_keys;
    QStringList m_shortKeys; // shorter than a piece: found whole only
    qsizetype m_minKeyChars = 0;
    qsizetype m_minPieceChars = 0;

    // The automaton over the keys, each followed by a separator of its own.
    std::vector<State> m_states;
    std::vector<int> m_next;
    int m_columns = 0;
    int m_last = 0;
    int m_asciiColumn[128];
    QHash<char16_t, int> m_otherColumn;
};

} // namespace velk::secretkeys
