#include "tools/ui_tour/tour.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_uploader/ui/kavro_uploader_app.h"
#include "kavro_uploader/ui/signin/desktop_authentication_gate.h"
#include "kavro_uploader/ui/signin/session_timings.h"

namespace kavro::tour {

// The list is built on first use, so code that runs during static initialisation of another file
// finds it ready, whatever order the files are initialised in.
std::vector<Step>& steps() {
    static std::vector<Step> list;
    return list;
}

namespace {

// Timers, network replies and painting go on during the wait. Widgets may be deleted meanwhile, so
// a pointer held across it must belong to something that stays.
void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

Tour::Tour(KavroConfig config, QString serviceBase, QString outDir, QSize windowSize)
    : config_(std::move(config)),
      serviceBase_(std::move(serviceBase)),
      outDir_(std::move(outDir)),
      windowSize_(windowSize) {
    QDir().mkpath(outDir_);
    // Pictures of an earlier run would stand beside this run's under other
    // numbers; only the tour's own numbered files go, whatever else is there.
    QDir out(outDir_);
    // Two or more digits and a dash are required: 07-name.png goes, while 7-name.png and notes.txt
    // stay.
    const QRegularExpression shot(QStringLiteral("^[0-9]{2,}-.+\\.(png|txt)$"));
    for (const QString& name : out.entryList(QDir::Files | QDir::NoDotAndDotDot))
        if (shot.match(name).hasMatch()) out.remove(name);
    // The tour approves every account itself.
    control(QStringLiteral("desktop/settings"), {{"demoApproveAfterMs", 1000000000}});
}

Tour::~Tour() = default;

void Tour::busyOnce(const std::string& function) {
    control(QStringLiteral("faults"),
            {{"path", "/functions/" + function},
             {"status", 503},
             {"body", nlohmann::json{{"error", {{"message", "The service is busy. Try again in a moment."},
                                                {"status", "UNAVAILABLE"}}}}
                          .dump()}});
}

// A null body sends a GET, any other a POST. It blocks for at most 10 seconds and throws on a
// timeout or a network or HTTP error.
nlohmann::json Tour::control(const QString& path, const nlohmann::json& body) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(serviceBase_ + QStringLiteral("/__control/") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = body.is_null() ? network.get(request)
                                          : network.post(request, QByteArray::fromStdString(body.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray bytes = reply->isFinished() ? reply->readAll() : QByteArray();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    if (!ok) throw StepFailed("the stand-in's control interface did not answer " + path.toStdString());
    // Parsing does not throw: a reply that is not JSON gives a discarded value, which a caller
    // must test for before reading fields.
    return nlohmann::json::parse(bytes.toStdString(), nullptr, false);
}

// Tokens are kept in memory only, so a new window starts without a session. The application holds
// a plain pointer to the identity, which therefore has to outlive it.
ui::KavroUploaderApp* Tour::app() {
    if (!app_) {
        store_ = std::make_shared<MemoryTokenStore>();
        identity_ = std::make_unique<IdentityClient>(
            IdentityEndpoints{config_.identityBaseUrl, config_.secureTokenBaseUrl, config_.webApiKey, true}, store_);
        ui::SessionTimings timings;
        timings.pollInterval = std::chrono::milliseconds(100);
        app_ = std::make_unique<ui::KavroUploaderApp>(identity_.get(), timings);
        app_->resize(windowSize_);
        app_->show();
    }
    return app_.get();
}

void Tour::resizeWindow(QSize size) {
    // Remembered as well as applied, so a window built later by app() gets the same size.
    windowSize_ = size;
    app()->resize(size);
    settle();
}

void Tour::signedOut() {
    // A fresh window with a fresh identity: nobody is signed in.
    app_.reset();
    // Only after the window is gone, because the window points to it.
    identity_.reset();
    app();
    waitFor(QStringLiteral("qrCode"));
}

// signedOut returns once the QR code shows, so the approval is sent when there is a sign-in
// waiting for it.
void Tour::signInAs(const QString& uid, const QString& until) {
    signedOut();
    control(QStringLiteral("desktop/approve"), {{"uid", uid.toStdString()}});
    waitFor(until);
}

// Keeps the window, with whatever page is open in it, when this account's workspace is already
// showing; otherwise signs in anew. The error body counts as loaded too, so a step that needs the
// landing has to wait for it itself.
void Tour::workspaceOf(const QString& uid) {
    if (app_ && app_->authenticationGate()->currentUid() == uid) {
        QWidget* screen = app_->findChild<QWidget*>(QStringLiteral("workspaceScreen"));
        if (screen && screen->isVisibleTo(app_.get())) return;
    }
    signInAs(uid, QStringLiteral("workspaceScreen"));
    // The first load ends with the body of the account.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        for (const char* body : {"professionalLanding", "recipientView", "workspaceErrorBody"}) {
            QWidget* w = app_->findChild<QWidget*>(QString::fromLatin1(body));
            if (w && w->isVisibleTo(app_.get())) return;
        }
        spin(std::chrono::milliseconds(20));
    }
    throw StepFailed("the workspace of " + uid.toStdString() + " never loaded");
}

// Reports a timeout as false instead of throwing. The condition is tried once more at the end, so
// even a limit of zero tests it once.
bool Tour::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        if (condition()) return true;
        settle(std::chrono::milliseconds(20));
    }
    return condition();
}

// Never returns null. Several widgets may share a name, and hidden ones are passed over; one
// merely covered by a dialog still counts as visible.
QWidget* Tour::waitFor(const QString& objectName, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        for (QWidget* w : app()->findChildren<QWidget*>(objectName))
            if (w->isVisibleTo(app_.get())) return w;
        spin(std::chrono::milliseconds(20));
    }
    throw StepFailed("never shown: " + objectName.toStdString());
}

void Tour::click(const QString& objectName) {
    QWidget* widget = waitFor(objectName);
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        // QAbstractButton::click does nothing on a disabled button, so such a click shows up only
        // in a later wait.
        button->click();
        return;
    }
    // Drawn widgets that act on a click (the avatar) get a real press and release.
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

void Tour::pressKey(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    if (!target) throw StepFailed("no control has the keyboard focus");
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier;
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(target, &press);
    // The press may have moved the focus, as Down does from a search field into a list, so the
    // release goes to the widget that has it now.
    if (QWidget* now = QApplication::focusWidget()) QCoreApplication::sendEvent(now, &release);
    settle(std::chrono::milliseconds(50));
}

void Tour::settle(std::chrono::milliseconds duration) { spin(duration); }

void Tour::shoot(const QString& name) { shootWindow(app(), name); }

void Tour::shootWindow(QWidget* window, const QString& name) {
    settle();
    ++shots_;
    // The number is padded to two digits: shot 7 gives 07-name and shot 100 gives 100-name, both
    // of which the constructor's pattern matches.
    const QString base = outDir_ + QStringLiteral("/%1-%2").arg(shots_, 2, 10, QLatin1Char('0')).arg(name);
    QImage picture = window->grab().toImage();
    QStringList lines = visibleTexts(window);
    // Windows of their own over the application (an open file panel) are
    // drawn where they stand, and their texts follow the window's.
    QPainter painter(&picture);
    for (QWidget* over : QApplication::topLevelWidgets()) {
        if (over == window || !over->isVisible() || !over->parentWidget() || over->parentWidget()->window() != window)
            continue;
        QPoint at = over->geometry().topLeft() - window->geometry().topLeft();
        // A window that does not fit wholly inside is drawn centred instead. In a 1200 by 800
        // window, a 600 by 400 panel lands at 300, 200.
        if (!QRect(QPoint(0, 0), window->size()).contains(QRect(at, over->size())))
            at = QRect(QPoint(0, 0), window->size()).center() - QRect(QPoint(0, 0), over->size()).center();
        painter.drawPixmap(at, over->grab());
        painter.setPen(QColor(0, 0, 0, 120));
        // A one-pixel outline covers one pixel more than the rectangle's size, so it is shrunk by
        // one to stay on the panel's edge.
        painter.drawRect(QRect(at, over->size()).adjusted(0, 0, -1, -1));
        lines << visibleTexts(over);
    }
    painter.end();
    if (!picture.save(base + QStringLiteral(".png")))
        throw StepFailed("could not save " + base.toStdString() + ".png");
    QFile texts(base + QStringLiteral(".txt"));
    if (!texts.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw StepFailed("could not save " + base.toStdString() + ".txt");
    texts.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
}

QStringList visibleTexts(QWidget* root) {
    struct Entry {
        QPoint at;
        QString text;
    };
    std::vector<Entry> entries;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // A window of its own (an open file panel) lists its texts apart.
        if (!w->isVisibleTo(root) || w->width() <= 0 || w->window() != root->window()) continue;
        QString text;
        if (auto* bar = qobject_cast<QProgressBar*>(w)) {
            // A bar that hides its text still has one, which nobody sees on screen.
            if (!bar->isTextVisible()) continue;
            text = bar->text();
        } else if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
        else if (w->metaObject()->indexOfProperty("text") >= 0) text = w->property("text").toString();
        if (text.trimmed().isEmpty()) continue;
        // Positions are mapped to the root, so widgets with different parents can be compared.
        entries.push_back({w->mapTo(root, QPoint(0, 0)), text});
    }
    // Top to bottom, then left to right. Heights are compared exactly, so a text at y 10 comes
    // before one at y 12 even if it stands further right; equal positions keep the order in which
    // they were found.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.at.y() != b.at.y() ? a.at.y() < b.at.y() : a.at.x() < b.at.x();
    });
    QStringList lines;
    for (const Entry& e : entries) lines.append(e.text);
    return lines;
}

}  // namespace kavro::tour
