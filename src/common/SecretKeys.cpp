#include "SecretKeys.h"

#include "Text.h"

#include <algorithm>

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

bool endsAFragment(const QString &text, qsizetype at)
{
    return at >= text.size() || text::isLineBreak(text.at(at)) || text.at(at) == kEllipsis;
}

QString maskOne(const QString &input, const QString &key)
{
    QString text = input;
    text.replace(key, mask(key));

    const QString head = key.left(kMinMaskedChars);
    const QString fragmentMask = maskFragment(key);
    qsizetype from = 0;
    while (true) {
        const qsizetype pos = text.indexOf(head, from);
        if (pos < 0)
            break;
        qsizetype matched = head.size();
        while (matched < key.size() && pos + matched < text.size() && text.at(pos + matched) == key.at(matched))
            ++matched;
        const bool splitsPair = text.at(pos + matched - 1).isHighSurrogate();
        if (matched < key.size() && !splitsPair && endsAFragment(text, pos + matched)) {
            qsizetype end = pos + matched;
            // The fragment's mask ends in its own "…": the cut's mark is not doubled.
            if (end < text.size() && text.at(end) == kEllipsis && fragmentMask.endsWith(kEllipsis))
                ++end;
            text.replace(pos, end - pos, fragmentMask);
            from = pos + fragmentMask.size();
        } else {
            from = pos + 1;
        }
    }
    return text;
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

QString maskHeldKeys(const QString &text, const QStringList &keys)
{
    QStringList searched;
    for (const QString &key : keys) {
        if (key.size() >= kMinMaskedChars && !searched.contains(key))
            searched.append(key);
    }
    // A longer key first, so a key that holds a shorter one is masked whole.
    std::sort(searched.begin(), searched.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QString out = text;
    for (const QString &key : searched)
        out = maskOne(out, key);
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
