#include "UnescapedText.h"

namespace velk::secretkeys {

namespace {

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The byte of "%XX" at i, or -1.
int percentByteAt(QStringView text, qsizetype i)
{
    if (i + 2 >= text.size() || text[i] != u'%')
        return -1;
    const int high = hexValue(text[i + 1].unicode());
    const int low = hexValue(text[i + 2].unicode());
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// How many bytes a UTF-8 sequence led by this byte takes; 0 when it leads
// none.
int sequenceLength(int lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

} // namespace

bool UnescapedText::mayHoldEscapes(QStringView text)
{
    return text.contains(u'\\') || text.contains(u'%');
}

UnescapedText::UnescapedText(QStringView text)
{
    // Never more characters than the text has: written in place.
    const qsizetype n = text.size();
    m_text.resize(n);
    m_from.resize(size_t(n) + 1);
    char16_t *out = reinterpret_cast<char16_t *>(m_text.data());
    qsizetype *from = m_from.data();
    qsizetype k = 0;
    // Spellings follow each other: one ends where the next starts.
    auto append = [&](char16_t unit, qsizetype start) {
        out[k] = unit;
        from[k] = start;
        ++k;
    };
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = text[i].unicode();
        if (c == u'\\' && i + 1 < n) {
            const char16_t e = text[i + 1].unicode();
            if (e == u'u' && i + 5 < n) {
                int value = 0;
                bool hex = true;
                for (qsizetype d = i + 2; d < i + 6 && hex; ++d) {
                    const int digit = hexValue(text[d].unicode());
                    hex = digit >= 0;
                    value = value * 16 + digit;
                }
                if (hex) {
                    append(char16_t(value), i);
                    i += 6;
                    continue;
                }
            }
            char16_t read = 0;
            switch (e) {
            case u'"': read = u'"'; break;
            case u'\\': read = u'\\'; break;
            case u'/': read = u'/'; break;
            case u'b': read = u'\b'; break;
            case u'f': read = u'\f'; break;
            case u'n': read = u'\n'; break;
            case u'r': read = u'\r'; break;
            case u't': read = u'\t'; break;
            default: break;
            }
            if (read != 0) {
                append(read, i);
                i += 2;
                continue;
            }
        } else if (c == u'%') {
            // One character's UTF-8 bytes, each as "%XX".
            const int lead = percentByteAt(text, i);
            const int length = lead < 0 ? 0 : sequenceLength(lead);
            if (length > 0) {
                char32_t point = length == 1 ? char32_t(lead) : char32_t(lead & (0x7F >> length));
                bool whole = true;
                for (int b = 1; b < length && whole; ++b) {
                    const int next = percentByteAt(text, i + 3 * b);
                    whole = next >= 0 && (next & 0xC0) == 0x80;
                    point = (point << 6) | char32_t(next & 0x3F);
                }
                const bool shortest = length == 1 || (length == 2 && point >= 0x80)
                    || (length == 3 && point >= 0x800 && (point < 0xD800 || point > 0xDFFF))
                    || (length == 4 && point >= 0x10000 && point <= 0x10FFFF);
                if (whole && shortest) {
                    const qsizetype end = i + 3 * length;
                    if (point >= 0x10000) {
                        append(QChar::highSurrogate(point), i);
                        append(QChar::lowSurrogate(point), i);
                    } else {
                        append(char16_t(point), i);
                    }
                    i = end;
                    continue;
                }
            }
        }
        append(c, i);
        ++i;
    }
    m_text.truncate(k);
    m_from.resize(size_t(k) + 1);
    m_from[size_t(k)] = n;
}

qsizetype UnescapedText::originalEnd(qsizetype end) const
{
    // The two halves of a surrogate pair share one spelling.
    while (end > 0 && end < m_text.size() && m_from[size_t(end)] == m_from[size_t(end - 1)])
        ++end;
    return m_from[size_t(end)];
}

} // namespace velk::secretkeys
