#include "KeyPieces.h"

#include "Text.h"

#include <algorithm>
#include <limits>

namespace velk::secretkeys {

namespace {

const QChar kEllipsis(0x2026);

// Edges of a state beyond this many are searched by halves, fewer one by one.
constexpr std::ptrdiff_t kLinearEdges = 8;

// Up to this many states times columns the edges are also kept as a table
// (1 MiB).
constexpr size_t kDenseEntries = size_t(1) << 18;

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

bool isBase64(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/'
        || c == u'=';
}

} // namespace

KeyPieces::KeyPieces(const Secrets &secrets, qsizetype minKeyChars, qsizetype minPieceChars)
    : m_minKeyChars(minKeyChars)
{
    for (const Key &key : secrets.keys) {
        const qsizetype length = key.text.size();
        const qsizetype chars = key.chars < 0 ? length : std::min(key.chars, length);
        if (chars < minKeyChars || m_keys.contains(key.text))
            continue;
        // At least as many of its own characters as stand for that many of
        // the secret's.
        const Searched searched{key.text, (minKeyChars * length + chars - 1) / chars,
                                (minPieceChars * length + chars - 1) / chars};
        m_keys.append(key.text);
        m_searched.push_back(searched);
        if (length < searched.pieceLen)
            m_wholeOnly.push_back(searched);
        m_longestStart = std::max(m_longestStart, searched.pieceLen - 1);
        m_shortestPiece = std::min(m_shortestPiece, searched.pieceLen);
    }
    for (const QString &password : secrets.loginPasswords) {
        if (!password.isEmpty() && !m_loginPasswords.contains(password))
            m_loginPasswords.append(password);
    }
    for (const QString &credential : secrets.basicCredentials) {
        if (!credential.isEmpty() && !m_basicCredentials.contains(credential))
            m_basicCredentials.append(credential);
    }
    build();
}

int KeyPieces::column(char16_t c) const
{
    if (c < 128)
        return m_asciiColumn[c];
    return m_otherColumn.value(c, -1);
}

// The keys' generalised suffix automaton, built key by key with the edges of
// each state in a sorted list, then laid out in one array.
void KeyPieces::build()
{
    // One column per character the keys use.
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

    struct Building {
        int len = 0;
        int link = -1;
        std::vector<Edge> edges;
    };
    std::vector<Building> states;
    qsizetype total = 0;
    for (const QString &key : std::as_const(m_keys))
        total += key.size();
    states.reserve(size_t(2 * total + 1));
    states.push_back(Building{});

    auto edgeAt = [&](int s, int col) {
        std::vector<Edge> &edges = states[size_t(s)].edges;
        return std::lower_bound(edges.begin(), edges.end(), col, [](const Edge &e, int c) { return e.column < c; });
    };
    auto target = [&](int s, int col) {
        const auto it = edgeAt(s, col);
        return it != states[size_t(s)].edges.end() && it->column == col ? it->target : -1;
    };
    auto setTarget = [&](int s, int col, int to) {
        const auto it = edgeAt(s, col);
        if (it != states[size_t(s)].edges.end() && it->column == col)
            it->target = to;
        else
            states[size_t(s)].edges.insert(it, Edge{col, to});
    };
    auto addState = [&](int len, int link, std::vector<Edge> edges) {
        states.push_back(Building{len, link, std::move(edges)});
        return int(states.size()) - 1;
    };
    // q, reached from p on col, split so that its shorter strings (up to
    // len(p) + 1) get a state of their own.
    auto split = [&](int p, int col, int q) {
        const int clone = addState(states[size_t(p)].len + 1, states[size_t(q)].link, states[size_t(q)].edges);
        while (p != -1 && target(p, col) == q) {
            setTarget(p, col, clone);
            p = states[size_t(p)].link;
        }
        states[size_t(q)].link = clone;
        return clone;
    };
    // The usual step, for a key read up to `last`: one more symbol.
    auto extend = [&](int last, int col) {
        const int existing = target(last, col);
        if (existing >= 0) {
            if (states[size_t(last)].len + 1 == states[size_t(existing)].len)
                return existing;
            return split(last, col, existing);
        }
        const int cur = addState(states[size_t(last)].len + 1, -1, {});
        int p = last;
        while (p != -1 && target(p, col) < 0) {
            setTarget(p, col, cur);
            p = states[size_t(p)].link;
        }
        if (p == -1) {
            states[size_t(cur)].link = 0;
        } else {
            const int q = target(p, col);
            states[size_t(cur)].link = states[size_t(p)].len + 1 == states[size_t(q)].len ? q : split(p, col, q);
        }
        return cur;
    };
    for (const QString &key : std::as_const(m_keys)) {
        int last = 0;
        for (const QChar c : key)
            last = extend(last, column(c.unicode()));
    }

    m_states.reserve(states.size());
    m_firstEdge.reserve(states.size() + 1);
    size_t edges = 0;
    for (const Building &s : states)
        edges += s.edges.size();
    m_edges.reserve(edges);
    for (const Building &s : states) {
        m_states.push_back(State{s.len, s.link, std::numeric_limits<int>::max(), 0});
        m_firstEdge.push_back(int(m_edges.size()));
        m_edges.insert(m_edges.end(), s.edges.begin(), s.edges.end());
    }
    m_firstEdge.push_back(int(m_edges.size()));
    m_rootNext.assign(size_t(alphabet), -1);
    for (const Edge &e : states.front().edges)
        m_rootNext[size_t(e.column)] = e.target;
    // Few states over few columns (a handful of keys): every state's edges
    // as a table too, which a text's characters ask fastest.
    if (m_states.size() * size_t(alphabet) <= kDenseEntries) {
        m_dense.assign(m_states.size() * size_t(alphabet), -1);
        for (size_t s = 0; s < m_states.size(); ++s) {
            for (int e = m_firstEdge[s]; e < m_firstEdge[s + 1]; ++e)
                m_dense[s * size_t(alphabet) + size_t(m_edges[size_t(e)].column)] = m_edges[size_t(e)].target;
        }
    }

    // Each key's piece length goes to the states of its starts, and from
    // every state to its suffix links: every text a key holds ends a start.
    for (const Searched &key : m_searched) {
        int s = 0;
        for (const QChar c : key.text) {
            s = next(s, column(c.unicode()));
            m_states[size_t(s)].pieceLen = std::min(m_states[size_t(s)].pieceLen, int(key.pieceLen));
        }
    }
    std::vector<int> byLength(m_states.size());
    for (size_t s = 0; s < byLength.size(); ++s)
        byLength[s] = int(s);
    std::sort(byLength.begin(), byLength.end(),
              [&](int a, int b) { return m_states[size_t(a)].len < m_states[size_t(b)].len; });
    for (auto it = byLength.rbegin(); it != byLength.rend(); ++it) {
        const State &s = m_states[size_t(*it)];
        if (s.link >= 0)
            m_states[size_t(s.link)].pieceLen = std::min(m_states[size_t(s.link)].pieceLen, s.pieceLen);
    }
    for (const int index : byLength) {
        State &s = m_states[size_t(index)];
        if (s.link < 0)
            continue;
        s.pieceRun = s.len >= s.pieceLen ? s.len : m_states[size_t(s.link)].pieceRun;
    }
}

int KeyPieces::next(int state, int col) const
{
    if (!m_dense.empty())
        return m_dense[size_t(state) * m_rootNext.size() + size_t(col)];
    if (state == 0)
        return m_rootNext[size_t(col)];
    const Edge *first = m_edges.data() + m_firstEdge[size_t(state)];
    const Edge *last = m_edges.data() + m_firstEdge[size_t(state) + 1];
    if (last - first <= kLinearEdges) {
        for (const Edge *e = first; e != last; ++e) {
            if (e->column == col)
                return e->target;
        }
        return -1;
    }
    const Edge *it = std::lower_bound(first, last, col, [](const Edge &e, int c) { return e.column < c; });
    return it != last && it->column == col ? it->target : -1;
}

std::size_t KeyPieces::tableBytes() const
{
    return m_states.capacity() * sizeof(State) + m_firstEdge.capacity() * sizeof(int)
        + m_edges.capacity() * sizeof(Edge) + m_rootNext.capacity() * sizeof(int) + m_dense.capacity() * sizeof(int)
        + sizeof(m_asciiColumn) + size_t(m_otherColumn.capacity()) * (sizeof(char16_t) + sizeof(int) + sizeof(void *));
}

// Where a key's start (not a piece of its own) begins when it ends just
// before `end`: the longest such start, or -1.
qsizetype KeyPieces::startBefore(QStringView text, qsizetype end, qsizetype run) const
{
    for (qsizetype m = std::min(run, m_longestStart); m >= m_minKeyChars; --m) {
        const QStringView piece = text.mid(end - m, m);
        for (const Searched &key : m_searched) {
            if (m >= key.startLen && m < key.pieceLen && key.text.size() > m && QStringView(key.text).startsWith(piece))
                return end - m;
        }
    }
    return -1;
}

std::vector<KeyPieces::Span> KeyPieces::find(QStringView text) const
{
    std::vector<Span> spans;
    if (m_keys.isEmpty() && m_loginPasswords.isEmpty() && m_basicCredentials.isEmpty())
        return spans;
    const qsizetype n = text.size();
    const char16_t *chars = text.utf16();

    // Spans arrive with ends that never decrease; one that overlaps those
    // before it swallows them.
    auto add = [&](qsizetype start, qsizetype end, bool login) {
        if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
            --start;
        if (end < n && text.at(end).isLowSurrogate() && text.at(end - 1).isHighSurrogate())
            ++end;
        while (!spans.empty() && start < spans.back().end) {
            start = std::min(start, spans.back().start);
            end = std::max(end, spans.back().end);
            login = login || spans.back().login;
            spans.pop_back();
        }
        spans.push_back(Span{start, end, login});
    };
    // A credential's characters: base64, and "\/" (JSON's escaped "/").
    auto inCredential = [&](qsizetype i) {
        return i < n && (isBase64(chars[i]) || (chars[i] == u'\\' && i + 1 < n && chars[i + 1] == u'/'));
    };

    // The hot path asks the tables directly.
    const int *dense = m_dense.empty() ? nullptr : m_dense.data();
    const size_t width = m_rootNext.size();
    const State *states = m_states.data();
    auto step = [&](int s, int col) { return dense ? dense[size_t(s) * width + size_t(col)] : next(s, col); };
    // The longest piece of a key ending where a run of r characters in
    // state s ends: the run itself, or a shorter text of a suffix link.
    const qsizetype shortestPiece = m_shortestPiece;
    auto pieceOf = [&](int s, qsizetype r) -> qsizetype {
        if (r < shortestPiece)
            return 0;
        const State &st = states[s];
        if (r >= st.pieceLen)
            return r;
        return st.link < 0 ? 0 : states[st.link].pieceRun;
    };

    const bool anyKeys = !m_keys.isEmpty();
    const bool anyLogins = !m_loginPasswords.isEmpty();
    const bool anyCredentials = !m_basicCredentials.isEmpty();
    int state = 0;
    qsizetype run = 0;            // the longest run of a key's characters ending just before i
    qsizetype piece = 0;          // the longest piece of a key among them (0: none)
    qsizetype token = -1;         // where the run of credential characters before i began
    bool tokenAfterBasic = false; // that run stands after "Basic" and blanks
    bool afterBasic = false;      // the word "Basic" and blanks end just before i
    for (qsizetype i = 0; i <= n; ++i) {
        const bool atEnd = i == n;
        const int col = atEnd || !anyKeys ? -1 : chars[i] < 128 ? m_asciiColumn[chars[i]] : column(chars[i]);
        int nextState = 0;
        qsizetype nextRun = 0;
        if (col >= 0) {
            int s = state;
            qsizetype r = run;
            int t = step(s, col);
            while (t < 0 && s != 0) {
                s = states[s].link;
                r = states[s].len;
                t = step(s, col);
            }
            if (t >= 0) {
                nextState = t;
                nextRun = r + 1;
            }
        }

        // A piece that goes no further.
        const qsizetype nextPiece = pieceOf(nextState, nextRun);
        if (piece > 0 && nextPiece != piece + 1)
            add(i - piece, i, false);
        // A key's start that a cut left at a line's end or before "…".
        if (run >= m_minKeyChars && (atEnd || text::isLineBreak(text.at(i)) || text.at(i) == kEllipsis)) {
            const qsizetype start = startBefore(text, i, run);
            if (start >= 0)
                add(start, i, false);
        }
        // A password in a login: ":password@".
        if (anyLogins && !atEnd && chars[i] == u'@') {
            for (const QString &password : m_loginPasswords) {
                const qsizetype start = i - password.size();
                if (start >= 1 && chars[start - 1] == u':' && text.mid(start, password.size()) == password)
                    add(start, i, true);
            }
        }
        // A credential after "Basic": the whole run of its characters.
        if (anyCredentials) {
            if (inCredential(i)) {
                if (token < 0) {
                    token = i;
                    tokenAfterBasic = afterBasic;
                }
                afterBasic = false;
            } else if (token >= 0) {
                const QStringView word = text.mid(token, i - token);
                if (tokenAfterBasic && m_basicCredentials.contains(word))
                    add(token, i, true);
                afterBasic = !atEnd && isBlank(chars[i]) && word.compare(u"basic", Qt::CaseInsensitive) == 0;
                token = -1;
            } else if (!atEnd && !isBlank(chars[i])) {
                afterBasic = false;
            }
        }
        if (atEnd)
            break;

        state = nextState;
        run = nextRun;
        piece = nextPiece;
        // A key shorter than a piece of it, whole.
        if (run >= m_minKeyChars) {
            for (const Searched &key : m_wholeOnly) {
                const qsizetype length = key.text.size();
                if (length <= run && text.mid(i + 1 - length, length) == key.text)
                    add(i + 1 - length, i + 1, false);
            }
        }
    }
    return spans;
}

} // namespace velk::secretkeys
