#pragma once

#include <QString>

#include <optional>

namespace velk {

// Where the runner and its check bodies read the API keys from. Each read
// gives a trimmed, non-empty key or nothing.
class KeySource {
public:
    virtual ~KeySource() = default;

    virtual std::optional<QString> openAI() = 0;
    virtual std::optional<QString> openRouter() = 0;
    virtual std::optional<QString> heyGen() = 0;
    // The secrets file, as the key inventory shows it.
    virtual QString secretsFilePath() = 0;
};

// The application's keys: the secrets file through the key stores, which
// migrate a legacy setting into the file the first time it is read.
class SecretsFileKeys final : public KeySource {
public:
    std::optional<QString> openAI() override;
    std::optional<QString> openRouter() override;
    std::optional<QString> heyGen() override;
    QString secretsFilePath() override;
};

} // namespace velk
