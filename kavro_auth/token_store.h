#pragma once
// Where a sign-in is kept between runs. Only the system keyring holds it;
// where no keyring answers, the sign-in lasts for this run and nothing is
// written anywhere else. Tests use the in-memory store.
#include <QByteArray>
#include <QString>
#include <QCoroTask>
#include <optional>

namespace kavro {

class TokenStore {
public:
    enum class SaveResult { Saved, Unavailable };

    virtual ~TokenStore() = default;
    // The saved record, none when nothing is saved or no keyring answers.
    virtual QCoro::Task<std::optional<QByteArray>> load() = 0;
    // Unavailable: no keyring on this system (the caller keeps the sign-in
    // for this run only). A keyring that refuses raises the identity error
    // "keychain-error".
    virtual QCoro::Task<SaveResult> save(QByteArray record) = 0;
    // Removing what is not there succeeds; a refusal raises "keychain-error".
    virtual QCoro::Task<void> clear() = 0;
};

// The system keyring (Secret Service on Linux) through QtKeychain; one entry
// named `account` under the service `service` (the bundle identifier).
class KeychainTokenStore : public TokenStore {
public:
    KeychainTokenStore(QString service, QString account);
    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<SaveResult> save(QByteArray record) override;
    QCoro::Task<void> clear() override;

private:
    QString service_;
    QString account_;
};

class MemoryTokenStore : public TokenStore {
public:
    enum class Mode { Working, Unavailable, Refusing };

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<SaveResult> save(QByteArray record) override;
    QCoro::Task<void> clear() override;

    Mode mode = Mode::Working;
    std::optional<QByteArray> record;
};

}  // namespace kavro
