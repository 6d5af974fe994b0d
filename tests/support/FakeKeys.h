/*
 * A key source that answers from public fields a test can set at any time, without touching a
 * file; an unset key comes back as an empty optional.
 */
#pragma once

#include "services/secrets/KeySource.h"

#include <QString>

#include <optional>

namespace velk::test {

// Keys held in memory: what a test sets is what the bodies read.
class FakeKeys final : public KeySource {
public:
    std::optional<QString> openAIKey;
    std::optional<QString> openRouterKey;
    std::optional<QString> heyGenKey;
    QString path = QStringLiteral("/tmp/velk-test/VELK/.env");
    QString error;

    std::optional<QString> openAI() override { return openAIKey; }
    std::optional<QString> openRouter() override { return openRouterKey; }
    std::optional<QString> heyGen() override { return heyGenKey; }
    QString secretsFilePath() override { return path; }
    QString readError() override { return error; }
    // A key already set wins over the found one, and the caller gets whichever is now stored, so
    // repeated calls keep the first.
    std::optional<QString> keepFoundOpenRouter(const QString &found) override
    {
        if (!openRouterKey)
            openRouterKey = found;
        return openRouterKey;
    }
};

} // namespace velk::test
