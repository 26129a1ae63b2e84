#pragma once
// The root of everything the user sees: the application's title, locale and
// theme, and the navigator whose first route is the gate chain.
#include <QLocale>
#include <QWidget>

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

    Navigator* navigator() const { return navigator_; }
    DesktopVersionGate* versionGate() const { return versionGate_; }
    DesktopAuthenticationGate* authenticationGate() const { return gate_; }

private:
    Navigator* navigator_;
    DesktopVersionGate* versionGate_;
    DesktopAuthenticationGate* gate_;
};

}  // namespace kavro::ui
