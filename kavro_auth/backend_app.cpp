/*
 * Holds the process's single default app in one slot, filled once by configureDefault and owning
 * its identity client.
 */
#include "kavro_auth/backend_app.h"

namespace kavro {
namespace {

std::unique_ptr<BackendApp>& defaultSlot() {
    // Created on first use, so it does not depend on the initialisation order of other statics.
    static std::unique_ptr<BackendApp> slot;
    return slot;
}

}  // namespace

BackendApp::BackendApp(BackendAppOptions options, std::unique_ptr<IdentityClient> auth)
    : options_(std::move(options)), auth_(std::move(auth)) {}

BackendApp* BackendApp::defaultApp() { return defaultSlot().get(); }

BackendApp* BackendApp::configureDefault(BackendAppOptions options, IdentityEndpoints endpoints,
                                         std::shared_ptr<TokenStore> store) {
    auto& slot = defaultSlot();
    // Any second call fails, even with equal options.
    if (slot)
        throw IdentityServiceError("duplicate-app",
                                   "A backend app named \"[DEFAULT]\" already exists with a different configuration.",
                                   "core");
    auto auth = std::make_unique<IdentityClient>(std::move(endpoints), std::move(store));
    // The constructor is private, which rules out make_unique.
    slot.reset(new BackendApp(std::move(options), std::move(auth)));
    return slot.get();
}

// Pointers obtained earlier from defaultApp() or auth() dangle after this.
void BackendApp::resetForTesting() { defaultSlot().reset(); }

}  // namespace kavro
