#pragma once
// A stand-in backend with signed-in accounts, for the workspace operation tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro_uploader/backend.h"
#include "testsupport/run_task.h"
#include "testsupport/standin_process.h"

namespace kavro::test {

// 86,400,000, typed long long so that multiples stay exact: 25 days in milliseconds already exceed
// a 32-bit int.
inline constexpr long long kDayMs = 24LL * 3600 * 1000;

class WorkspaceOperations : public ::testing::Test {
protected:
    WorkspaceOperations() {
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
    }

    // A signed-in backend for `uid`, which gets the profile and plan given.
    std::shared_ptr<CreatorBackend> account(const std::string& uid, const std::string& profileType,
                                            long long limitBytes = 15'000'000'000LL) {
        standin.control("identity/users", {{"uid", uid}, {"email", uid + "@example.test"}, {"displayName", uid}});
        standin.control("workspace/account",
                        {{"uid", uid},
                         {"profileType", profileType},
                         {"email", uid + "@example.test"},
                         {"displayName", uid},
                         {"subscription",
                          {{"active", true}, {"storageLimitBytes", limitBytes}, {"storageLabel", "Plan"}}}});
        auto identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        const auto token = standin.control("identity/custom-token", {{"uid", uid}})["customToken"].get<std::string>();
        runTask(identity->signInWithCustomToken(QString::fromStdString(token)));
        auto backend = CreatorBackend::create(identity.get(), config);
        // Moving the unique_ptr leaves the client at its address, so the pointer given to the
        // backend stays valid until the fixture is destroyed.
        identities.push_back(std::move(identity));
        return backend;
    }

    // Gives the "data" objects of the logged calls in log order. The name works as a prefix, so
    // functions with longer names are included.
    std::vector<Json> sent(const std::string& function) {
        std::vector<Json> out;
        for (const auto& r : standin.control(QString::fromStdString("requests?prefix=/functions/" + function)))
            out.push_back(Json::parse(r["body"].get<std::string>())["data"]);
        return out;
    }

    void replyOnce(const std::string& function, const std::string& body) {
        // Status 200 makes the caller treat `body` as a normal reply, which lets a test feed it
        // content of its own choosing.
        standin.control("faults", {{"method", "POST"}, {"path", "/functions/" + function}, {"status", 200}, {"body", body}});
    }

    std::string addFile(const QString& projectId, const std::string& name, const std::string& category,
                        int size = 100, const std::string& parent = {}) {
        return standin.control("workspace/file", {{"projectId", projectId.toStdString()},
                                                  {"name", name},
                                                  {"category", category},
                                                  {"size", size},
                                                  {"parentFileId", parent}})["fileId"]
            .get<std::string>();
    }

    QString clientIdFor(const UploaderWorkspace& w, const QString& email) {
        for (const auto& c : w.clients)
            if (c.email == email) return c.id;
        // Throws so that a wrong address stops the test here and does not pass an empty id on to
        // the next call.
        throw std::runtime_error("no such client");
    }

    kavro::test::StandinProcess standin;
    KavroConfig config;
    std::vector<std::unique_ptr<IdentityClient>> identities;
};

// Catches KavroError alone; another exception leaves this function and fails the test under its
// own text.
inline std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const KavroError& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace kavro::test
