#pragma once
// The published desktop version policy: which builds are current, which are
// still allowed and where an update is downloaded. Asked once per start (and
// when the user asks again) without a sign-in and outside CreatorBackend, so a
// build too old to talk to the backend can still learn that it must update.
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kavro_common/config.h"

namespace kavro {

class HttpClient;

struct DesktopVersionPolicy {
    QString currentVersion;
    std::int64_t currentBuild = 0;
    QString latestVersion;
    std::int64_t latestBuild = 0;
    QString minimumVersion;
    std::int64_t minimumBuild = 0;
    QUrl updateUrl;
    QString message;

    // The installed build is below the minimum: it may not be used.
    bool updateRequired() const;
    // The installed build is below the latest.
    bool updateAvailable() const;
};

class DesktopVersionService {
public:
    static constexpr std::chrono::milliseconds kTimeout{8000};
    // The platform whose policy this build asks for.
    static constexpr const char* kPlatform = "linux";

    explicit DesktopVersionService(KavroConfig config = KavroConfig::current(),
                                   std::chrono::milliseconds timeout = kTimeout);
    ~DesktopVersionService();
    DesktopVersionService(const DesktopVersionService&) = delete;
    DesktopVersionService& operator=(const DesktopVersionService&) = delete;

    // The policy for the installed version, or none when the backend publishes
    // no usable, enabled policy with an https update address. Fails on a
    // time-out, a transport failure or a reply that is not JSON.
    QCoro::Task<std::optional<DesktopVersionPolicy>> check();
    // Aborts what is in flight; later checks fail.
    void close();

    // Whether (version, build) is older than (otherVersion, otherBuild): builds
    // decide when both are known (at least 1) and differ, else the versions.
    static bool isOlder(const QString& version, std::int64_t build, const QString& otherVersion,
                        std::int64_t otherBuild);
    // The first four runs of decimal digits, each 0 when it does not fit,
    // padded with 0: "1.4.2" → 1, 4, 2, 0; "2.0.0+15" → 2, 0, 0, 15.
    static std::array<std::int64_t, 4> _parts(const QString& version);

private:
    KavroConfig config_;
    std::chrono::milliseconds timeout_;
    // Shared with requests in flight, which may outlive a check that timed out.
    std::shared_ptr<HttpClient> client_;
};

}  // namespace kavro
