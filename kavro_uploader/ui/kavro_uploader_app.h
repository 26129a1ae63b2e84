#pragma once
// The root of everything the user sees: the application's title, locale and
// theme, and the navigator whose first route is the gate chain.
#include <QCoroTask>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "kavro_auth/backend_app.h"
#include "kavro_auth/identity_client.h"
#include "kavro_uploader/ui/signin/session_timings.h"

namespace kavro::ui {

class Navigator;
class DesktopAuthenticationGate;
class DesktopVersionGate;

class KavroUploaderApp : public QWidget {
    Q_OBJECT
public:
    static QString title() { return QStringLiteral("Kavro Haven"); }
    static QList<QLocale> supportedLocales() { return {QLocale(QLocale::English, QLocale::UnitedStates)}; }
    // The smallest window every screen and dialog lays out in: nothing is
    // cut off or overlaps there, and narrower layouts take over below the
    // screens' own widths (landing cards, the collections page's panel).
    static QSize minimumWindowSize() { return {800, 600}; }

    // `identity` is the default app's identity client, already started.
    explicit KavroUploaderApp(IdentityClient* identity, SessionTimings timings = {}, QWidget* parent = nullptr);

    // What the window shows before the root exists, while the identity
    // client starts (it reads the kept sign-in from the system keyring, whose
    // unlock prompt may stay up for as long as the user takes): the
    // application's loading state, in its theme, as the gate chain's own.
    static QWidget* makeStartingPage();
    // What the window shows when that start failed: the failure's sentence.
    static QWidget* makeStartFailedPage(const QString& sentence);

    // Puts the starting page in `window`, waits for `start` (the start of the
    // identity service's client), then builds the root there; when the start
    // fails, the window says why instead and nothing of the root is built.
    using ServiceStart = std::function<QCoro::Task<BackendApp*>()>;
    static QCoro::Task<void> startIn(QPointer<QMainWindow> window, ServiceStart start);

    Navigator* navigator() const { return navigator_; }
    DesktopVersionGate* versionGate() const { return versionGate_; }
    DesktopAuthenticationGate* authenticationGate() const { return gate_; }

private:
    Navigator* navigator_;
    DesktopVersionGate* versionGate_;
    DesktopAuthenticationGate* gate_;
};

}  // namespace kavro::ui
