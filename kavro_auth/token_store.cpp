/*
 * Keeps one sign-in record, either in the system keyring or in a memory field whose mode imitates
 * the keyring's answers. Each keyring call builds a job, forbids the plaintext fallback, awaits
 * the job through one helper and then sorts its error code. Loading turns every failure into
 * "nothing kept", while saving and clearing throw on a refusal. A missing keyring is a result for
 * saving and counts as success for clearing.
 */
#include "kavro_auth/token_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include "kavro_common/debug_print.h"
#include "kavro_common/errors.h"

namespace kavro {
namespace {

// Shared by both stores, so a refusal played by the memory store reads like a real one.
const char* kKeychainRefused =
    "Kavro Haven could not securely save this computer login.";

// The general OtherError counts as a missing keyring too, so it costs only persistence. Codes not
// listed, such as AccessDenied, are treated as refusals by the callers.
bool keyringMissing(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError;
}

template <typename JobT>
QCoro::Task<void> runJob(JobT* job) {
    // QtKeychain jobs delete themselves after finishing by default. The callers own the job
    // through a unique_ptr and read its error afterwards, so self-deletion would mean a use after
    // free and a double delete.
    job->setAutoDelete(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

}  // namespace

KeychainTokenStore::KeychainTokenStore(QString service, QString account)
    : service_(std::move(service)), account_(std::move(account)) {}

QCoro::Task<std::optional<QByteArray>> KeychainTokenStore::load() {
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service_);
    job->setInsecureFallback(false);
    job->setKey(account_);
    co_await runJob(job.get());
    if (job->error() == QKeychain::NoError) co_return job->binaryData();
    // Nothing kept, or no keyring: start signed out. The keyring's own text
    // is not printed; it may quote what it was asked for.
    if (job->error() != QKeychain::EntryNotFound)
        debugPrint(QStringLiteral("System keyring unavailable (code %1); starting signed out.")
                       .arg(static_cast<int>(job->error())));
    co_return std::nullopt;
}

QCoro::Task<TokenStore::SaveResult> KeychainTokenStore::save(QByteArray record) {
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service_);
    job->setInsecureFallback(false);  // never written in the clear
    job->setKey(account_);
    job->setBinaryData(record);
    co_await runJob(job.get());
    if (job->error() == QKeychain::NoError) co_return SaveResult::Saved;
    if (keyringMissing(job->error())) co_return SaveResult::Unavailable;
    throw IdentityAuthError("keychain-error", kKeychainRefused);
}

QCoro::Task<void> KeychainTokenStore::clear() {
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service_);
    job->setInsecureFallback(false);
    job->setKey(account_);
    co_await runJob(job.get());
    const auto error = job->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound || keyringMissing(error)) co_return;
    throw IdentityAuthError("keychain-error", "Kavro Haven could not remove this computer login from the system keyring.");
}

QCoro::Task<std::optional<QByteArray>> MemoryTokenStore::load() {
    // A refusing store also loads as empty instead of throwing, matching the keyring store.
    if (mode != Mode::Working) co_return std::nullopt;
    const std::optional<QByteArray> copy = record;  // co_return would move from the member
    co_return copy;
}

QCoro::Task<TokenStore::SaveResult> MemoryTokenStore::save(QByteArray value) {
    if (mode == Mode::Unavailable) co_return SaveResult::Unavailable;
    if (mode == Mode::Refusing) throw IdentityAuthError("keychain-error", kKeychainRefused);
    record = std::move(value);
    co_return SaveResult::Saved;
}

QCoro::Task<void> MemoryTokenStore::clear() {
    if (mode == Mode::Refusing) throw IdentityAuthError("keychain-error", "Kavro Haven could not remove this computer login from the system keyring.");
    // In Unavailable mode the call succeeds but leaves an existing record untouched.
    if (mode == Mode::Working) record.reset();
    co_return;
}

}  // namespace kavro
