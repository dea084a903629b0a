// Where the SMTP password lives: the desktop's Secret Service when one is reachable,
// otherwise the running session's memory. Never a file in the clear.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <optional>

namespace skv {

class TSecretStore {
public:
    virtual ~TSecretStore() = default;
    // True when the secret outlives the process.
    virtual bool Persistent() const = 0;
    virtual std::optional<QString> Load(const QString& name) = 0;
    virtual bool Store(const QString& name, const QString& secret) = 0;
};

// The Secret Service when the session bus is there and answers in time, else session memory.
TSecretStore& SecretStore();
// Tests install their own store; nullptr restores the default.
void SetSecretStore(TSecretStore* store);

class TSessionSecretStore final : public TSecretStore {
public:
    bool Persistent() const override { return false; }
    std::optional<QString> Load(const QString& name) override;
    bool Store(const QString& name, const QString& secret) override;

private:
    std::map<QString, QString> FSecrets;
};

} // namespace skv
