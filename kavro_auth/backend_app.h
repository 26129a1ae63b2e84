#pragma once
// The backend project's "default app": the options this process talks to the
// backend with and the identity client bound to them. The platform side may
// configure it before start-up; start-up then checks that it matches.
#include <QString>
#include <memory>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"

namespace kavro {

struct BackendAppOptions {
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString storageBucket;
    QString bundleId;
    bool operator==(const BackendAppOptions&) const = default;
};

class BackendApp {
public:
    // None until one is configured.
    static BackendApp* defaultApp();
    // Registers the default app and its identity client; a second
    // registration fails with the duplicate-app error (code "duplicate-app").
    static BackendApp* configureDefault(BackendAppOptions options, IdentityEndpoints endpoints,
                                        std::shared_ptr<TokenStore> store);
    // Tests only: forgets the default app.
    static void resetForTesting();

    const BackendAppOptions& options() const { return options_; }
    IdentityClient* auth() const { return auth_.get(); }
    bool restored = false;  // the kept sign-in was loaded

private:
    BackendApp(BackendAppOptions options, std::unique_ptr<IdentityClient> auth);
    BackendAppOptions options_;
    std::unique_ptr<IdentityClient> auth_;
};

}  // namespace kavro
