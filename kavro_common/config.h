#pragma once
// Compiled-in configuration. `KavroConfig::compiledIn()` reads the values the
// build was configured with; tests build their own record and inject it.
#include <QString>
#include <QStringList>

namespace kavro {

struct KavroConfig {
    bool standinBuild = false;           // only then may approved hosts go to loopback
    QString functionsBaseUrl;            // callable functions
    QString identityBaseUrl;             // identity service: custom-token sign-in
    QString secureTokenBaseUrl;          // identity service: token refresh
    QString webApiKey;
    QString projectId;
    QString appId;
    QString messagingSenderId;
    QString storageBucket;
    QString bundleId;
    QString mediaDomainPrimary;          // linked-folder service's web domains
    QString mediaDomainSecond;
    QString objectStoreDomain;           // object store endpoint domain
    QString megaApiUrl;
    QString supportEmail;                // "Contact support" mailbox
    QString websiteUrl;                  // the service's web site: terms and privacy pages
    QString appVersion;                  // the project version
    QString appBuild;                    // the build number of that version
    // Stand-in builds only: where approved media hosts are routed and the CA
    // that their certificates chain to.
    quint16 standinHttpsPort = 0;
    QString standinCaFile;
    // The app folder's Contents directory; empty means "derive from the
    // running executable".
    QString contentsDir;

    static const KavroConfig& compiledIn();
    // The process-wide configuration; tests may replace it before use.
    static const KavroConfig& current();
    static void setCurrent(const KavroConfig& config);
};

// Contents/ of the app folder: the configured one, else two levels above the
// running executable (Contents/<host folder>/<executable>).
QString appContentsDir(const KavroConfig& config = KavroConfig::current());

}  // namespace kavro
