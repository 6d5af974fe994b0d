#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace velk::secretkeys {

// A text with its JSON string escapes ("\u00e9", "\/", "\"", "\\", "\n", …)
// and its percent-encoding ("%C3%A9", "%2f") read, in either case of hex,
// each character knowing where its spelling stands in the original text.
// The masker searches it for a password however a program escaped it.
class UnescapedText {
public:
    explicit UnescapedText(QStringView text);

    // Whether the text holds anything this reads: a backslash or a "%".
    static bool mayHoldEscapes(QStringView text);

    const QString &text() const { return m_text; }

    // The stretch of the original text that spells [start, end) of this one.
    qsizetype originalStart(qsizetype start) const { return m_from[size_t(start)]; }
    qsizetype originalEnd(qsizetype end) const;

private:
    QString m_text;
    // Per character, where its spelling starts; last, the text's length.
    std::vector<qsizetype> m_from;
};

} // namespace velk::secretkeys
