#include "KeyPieces.h"

#include "Text.h"

#include <algorithm>

namespace velk::secretkeys {

namespace {

const QChar kEllipsis(0x2026);

} // namespace

KeyPieces::KeyPieces(const QStringList &keys, qsizetype minKeyChars, qsizetype minPieceChars)
    : m_minKeyChars(minKeyChars), m_minPieceChars(minPieceChars)
{
    for (const QString &key : keys) {
        if (key.size() >= minKeyChars && !m_keys.contains(key)) {
            m_keys.append(key);
            if (key.size() < minPieceChars)
                m_shortKeys.append(key);
        }
    }

    // One column per character the keys use, then one separator per key.
    std::fill(std::begin(m_asciiColumn), std::end(m_asciiColumn), -1);
    int alphabet = 0;
    for (const QString &key : std::as_const(m_keys)) {
        for (const QChar c : key) {
            const char16_t u = c.unicode();
            if (u < 128) {
                if (m_asciiColumn[u] < 0)
                    m_asciiColumn[u] = alphabet++;
            } else if (!m_otherColumn.contains(u)) {
                m_otherColumn.insert(u, alphabet++);
            }
        }
    }
    m_columns = alphabet + int(m_keys.size());

    qsizetype total = 0;
    for (const QString &key : std::as_const(m_keys))
        total += key.size() + 1;
    m_states.reserve(size_t(2 * total + 1));
    m_last = addState(0, -1);
    for (int k = 0; k < m_keys.size(); ++k) {
        for (const QChar c : m_keys.at(k))
            extend(column(c.unicode()));
        extend(alphabet + k);
    }
}

int KeyPieces::column(char16_t c) const
{
    if (c < 128)
        return m_asciiColumn[c];
    return m_otherColumn.value(c, -1);
}

int KeyPieces::addState(qsizetype len, int link)
{
    m_states.push_back(State{len, link});
    m_next.resize(m_next.size() + size_t(m_columns), -1);
    return int(m_states.size()) - 1;
}

// The suffix automaton's usual step: the keys read so far, one more symbol.
void KeyPieces::extend(int col)
{
    const int cur = addState(m_states[size_t(m_last)].len + 1, -1);
    int p = m_last;
    while (p != -1 && next(p, col) < 0) {
        nextRef(p, col) = cur;
        p = m_states[size_t(p)].link;
    }
    if (p == -1) {
        m_states[size_t(cur)].link = 0;
    } else {
        const int q = next(p, col);
        if (m_states[size_t(p)].len + 1 == m_states[size_t(q)].len) {
            m_states[size_t(cur)].link = q;
        } else {
            const int clone = addState(m_states[size_t(p)].len + 1, m_states[size_t(q)].link);
            std::copy_n(m_next.begin() + ptrdiff_t(size_t(q) * size_t(m_columns)), m_columns,
                        m_next.begin() + ptrdiff_t(size_t(clone) * size_t(m_columns)));
            while (p != -1 && next(p, col) == q) {
                nextRef(p, col) = clone;
                p = m_states[size_t(p)].link;
            }
            m_states[size_t(q)].link = clone;
            m_states[size_t(cur)].link = clone;
        }
    }
    m_last = cur;
}

// Where a key's start of at least minKeyChars (but fewer than minPieceChars)
// characters begins when it ends just before `end`: the longest such start,
// or -1. Longer starts are runs of their own.
qsizetype KeyPieces::startBefore(QStringView text, qsizetype end, qsizetype run) const
{
    for (qsizetype m = std::min(run, m_minPieceChars - 1); m >= m_minKeyChars; --m) {
        const QStringView piece = text.mid(end - m, m);
        for (const QString &key : m_keys) {
            if (key.size() > m && QStringView(key).startsWith(piece))
                return end - m;
        }
    }
    return -1;
}

std::vector<KeyPieces::Span> KeyPieces::find(QStringView text) const
{
    std::vector<Span> spans;
    if (m_keys.isEmpty())
        return spans;
    const qsizetype n = text.size();

    // Spans arrive with ends that never decrease; one that overlaps those
    // before it swallows them.
    auto add = [&](qsizetype start, qsizetype end) {
        if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
            --start;
        if (end < n && text.at(end).isLowSurrogate() && text.at(end - 1).isHighSurrogate())
            ++end;
        while (!spans.empty() && start < spans.back().end) {
            start = std::min(start, spans.back().start);
            end = std::max(end, spans.back().end);
            spans.pop_back();
        }
        spans.push_back(Span{start, end});
    };

    const char16_t *chars = text.utf16();
    const int *transitions = m_next.data();
    const State *states = m_states.data();
    const size_t width = size_t(m_columns);
    int state = 0;
    qsizetype run = 0; // the longest run of a key's characters ending just before i
    for (qsizetype i = 0; i <= n; ++i) {
        const bool atEnd = i == n;
        const int col = atEnd ? -1 : column(chars[i]);
        int nextState = 0;
        qsizetype nextRun = 0;
        if (col >= 0) {
            int s = state;
            qsizetype r = run;
            int t = transitions[size_t(s) * width + size_t(col)];
            while (t < 0 && s != 0) {
                s = states[s].link;
                r = states[s].len;
                t = transitions[size_t(s) * width + size_t(col)];
            }
            if (t >= 0) {
                nextState = t;
                nextRun = r + 1;
            }
        }

        // A run that goes no further.
        if (run >= m_minPieceChars && nextRun != run + 1)
            add(i - run, i);
        // A key's start that a cut left at a line's end or before "…".
        if (run >= m_minKeyChars && (atEnd || text::isLineBreak(text.at(i)) || text.at(i) == kEllipsis)) {
            const qsizetype start = startBefore(text, i, run);
            if (start >= 0)
                add(start, i);
        }
        if (atEnd)
            break;

        state = nextState;
        run = nextRun;
        // A short key, whole.
        if (run >= m_minKeyChars) {
            for (const QString &key : m_shortKeys) {
                if (key.size() <= run && text.mid(i + 1 - key.size(), key.size()) == key)
                    add(i + 1 - key.size(), i + 1);
            }
        }
    }
    return spans;
}

} // namespace velk::secretkeys
