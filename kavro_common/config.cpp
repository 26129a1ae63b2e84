/*
 * Gathers the build's configuration macros into one record, built on first use, and lets a
 * replacement copy take its place for the whole process. Readers get the replacement if one was
 * set and the compiled-in record otherwise. The application's folder is worked out from the
 * running executable unless the record names it.
 */
#include "kavro_common/config.h"

#include <QDir>
#include <QFileInfo>
#include <memory>
#include <unistd.h>

#include "kavro_common/build_config.h"

namespace kavro {
namespace {

KavroConfig makeCompiledIn() {
    KavroConfig c;
    c.standinBuild = KAVRO_STANDIN_BUILD != 0;
    c.functionsBaseUrl = QStringLiteral(KAVRO_CFG_FUNCTIONS_BASE_URL);
    c.identityBaseUrl = QStringLiteral(KAVRO_CFG_IDENTITY_BASE_URL);
    c.secureTokenBaseUrl = QStringLiteral(KAVRO_CFG_SECURETOKEN_BASE_URL);
    c.webApiKey = QStringLiteral(KAVRO_CFG_WEB_API_KEY);
    c.projectId = QStringLiteral(KAVRO_CFG_PROJECT_ID);
    c.appId = QStringLiteral(KAVRO_CFG_APP_ID);
    c.messagingSenderId = QStringLiteral(KAVRO_CFG_MESSAGING_SENDER_ID);
    c.storageBucket = QStringLiteral(KAVRO_CFG_STORAGE_BUCKET);
    c.bundleId = QStringLiteral(KAVRO_CFG_BUNDLE_ID);
    c.mediaDomainPrimary = QStringLiteral(KAVRO_CFG_MEDIA_DOMAIN_PRIMARY);
    c.mediaDomainSecond = QStringLiteral(KAVRO_CFG_MEDIA_DOMAIN_SECOND);
    c.objectStoreDomain = QStringLiteral(KAVRO_CFG_OBJECT_STORE_DOMAIN);
    c.megaApiUrl = QStringLiteral(KAVRO_CFG_MEGA_API_URL);
    c.supportEmail = QStringLiteral(KAVRO_CFG_SUPPORT_EMAIL);
    c.websiteUrl = QStringLiteral(KAVRO_CFG_WEBSITE_URL);
    c.appVersion = QStringLiteral(KAVRO_CFG_APP_VERSION);
    c.appBuild = QStringLiteral(KAVRO_CFG_APP_BUILD);
#if KAVRO_STANDIN_BUILD
    c.standinHttpsPort = KAVRO_CFG_STANDIN_HTTPS_PORT;
    c.standinCaFile = QStringLiteral(KAVRO_CFG_STANDIN_CA_FILE);
#endif
    return c;
}

std::unique_ptr<KavroConfig>& currentSlot() {
    static std::unique_ptr<KavroConfig> slot;
    return slot;
}

}  // namespace

const KavroConfig& KavroConfig::compiledIn() {
    static const KavroConfig c = makeCompiledIn();
    return c;
}

const KavroConfig& KavroConfig::current() {
    auto& slot = currentSlot();
    return slot ? *slot : compiledIn();
}

void KavroConfig::setCurrent(const KavroConfig& config) {
    // Stores a copy and frees the previous replacement, so a reference obtained earlier from
    // current() must not be used after a second call.
    currentSlot() = std::make_unique<KavroConfig>(config);
}

QString appContentsDir(const KavroConfig& config) {
    if (!config.contentsDir.isEmpty()) return config.contentsDir;
    char buffer[4096];
    // readlink writes no terminator, so one byte is held back for it. A failure gives an empty
    // path.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    QDir dir = QFileInfo(QString::fromLocal8Bit(buffer, static_cast<int>(n))).absoluteDir();
    // For /opt/App/Contents/bin/app the directory is /opt/App/Contents/bin, and one step up gives
    // /opt/App/Contents.
    dir.cdUp();
    return dir.absolutePath();
}

}  // namespace kavro
