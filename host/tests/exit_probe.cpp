// Test program: the host's whole run (runHost: the lock, the quit signals,
// the window, App) with App's code linked in and its configuration pointed
// at a test's stand-in, plus a driver that works the real widgets as a user
// does, one command per line of standard input:
//   download FOLDER  "Download to computer" on the linked collection's card,
//                    FOLDER chosen in the real folder panel; answered once the
//                    card shows the download's progress
//   preview          the linked collection opened and its first photo shown in
//                    the file preview
//   quit-key PLACE   Ctrl+Q where the keyboard is, which must be in the
//                    shown widget named PLACE
//   sign-out         the preview and the collection closed, "Sign out" pressed
//                    and confirmed; answered once the QR screen shows
// Each command answers "ok COMMAND" or "failed COMMAND: why" on standard
// output.
//
// kavro_host_exit_probe --service URL --https-port N --ca FILE
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "host/host_entry.h"
#include "kavro_common/config.h"
#include "testsupport/file_panel.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"

namespace {

using kavro::test::waitUntil;

class Failed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename T = QWidget>
T* findShown(const QString& name) {
    for (QWidget* top : QApplication::topLevelWidgets())
        for (T* w : top->findChildren<T*>(name))
            if (w->isVisible()) return w;
    return nullptr;
}

template <typename T = QWidget>
T* waitForShown(const QString& name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    T* found = nullptr;
    if (!waitUntil([&] { return (found = findShown<T>(name)) != nullptr; }, limit))
        throw Failed("never shown: " + name.toStdString());
    return found;
}

// The first shown button whose name begins with `prefix`.
QAbstractButton* buttonStartingWith(const QString& prefix) {
    for (QWidget* top : QApplication::topLevelWidgets())
        for (QAbstractButton* b : top->findChildren<QAbstractButton*>())
            if (b->objectName().startsWith(prefix) && b->isVisible()) return b;
    return nullptr;
}

void click(QAbstractButton* button) {
    if (!button || !kavro::test::clickWhenLaidOut(button)) throw Failed("cannot click");
}

void clickShown(const QString& name) { click(waitForShown<QAbstractButton>(name)); }

// The linked collection's card in the recipient's workspace: the id that
// follows the button's prefix.
QString linkedCollectionId() {
    waitForShown(QStringLiteral("recipientView"));
    QAbstractButton* download = nullptr;
    if (!waitUntil([&] { return (download = buttonStartingWith(QStringLiteral("download-project-linked:"))); },
                   std::chrono::seconds(30)))
        throw Failed("no linked collection in the workspace");
    return download->objectName().mid(QStringLiteral("download-project-").size());
}

void download(const QString& folder) {
    const QString id = linkedCollectionId();
    clickShown(QStringLiteral("download-project-") + id);
    if (!kavro::test::chooseInFilePanel(kavro::test::waitForFilePanel(std::chrono::seconds(30)), {folder}))
        throw Failed("the folder panel did not take the folder");
    waitForShown(QStringLiteral("project-download-progress-") + id);
}

void preview() {
    clickShown(QStringLiteral("browse-project-") + linkedCollectionId());
    waitForShown(QStringLiteral("clientProjectBrowser"));
    clickShown(QStringLiteral("browserTree-photos"));
    // The folder opens with its first photo current: Return opens it.
    auto* files = waitForShown<QAbstractItemView>(QStringLiteral("browser-grid"));
    if (!waitUntil([&] { return files->currentIndex().isValid(); })) throw Failed("no current photo");
    QTest::keyClick(files, Qt::Key_Return);
    waitForShown(QStringLiteral("filePreviewDialog"));
    if (!waitUntil([] { return findShown(QStringLiteral("previewImage")) && !findShown(QStringLiteral("previewSpinner")); },
                   std::chrono::seconds(30)))
        throw Failed("the preview never showed its photo");
}

void signOut() {
    clickShown(QStringLiteral("previewClose"));
    clickShown(QStringLiteral("browserHome"));
    clickShown(QStringLiteral("workspaceSignOutButton"));
    clickShown(QStringLiteral("signOutConfirmButton"));
    waitForShown(QStringLiteral("connectScreen"));
}

// Where a key goes: the control with the keyboard in the active window, as
// a user at the desktop has it (no window manager activates it here).
QWidget* keyboardPlace() {
    QWidget* window = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("mainWindow")) window = top;
    if (!window) throw Failed("no window");
    window->activateWindow();
    if (!waitUntil([] { return QApplication::activeWindow() && QApplication::focusWidget(); }))
        throw Failed("the window never took the keyboard");
    return QApplication::focusWidget();
}

// Reads commands from standard input, one at a time.
class Driver : public QObject {
public:
    Driver() : notifier_(STDIN_FILENO, QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Driver::readInput);
    }

private:
    void readInput() {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            notifier_.setEnabled(false);
            return;
        }
        pending_.append(buffer, n);
        // The commands wait for the screens: no more input is read meanwhile.
        notifier_.setEnabled(false);
        qsizetype end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
            pending_.remove(0, end + 1);
            run(line);
        }
        notifier_.setEnabled(true);
    }

    void run(const QString& line) {
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString argument = line.section(QLatin1Char(' '), 1);
        try {
            if (command == QLatin1String("download")) download(argument);
            else if (command == QLatin1String("preview")) preview();
            else if (command == QLatin1String("sign-out")) signOut();
            else if (command == QLatin1String("quit-key")) {
                QWidget* target = keyboardPlace();
                QWidget* within = findShown(argument);
                if (!within || !within->isAncestorOf(target))
                    throw Failed("the keyboard is not in " + argument.toStdString());
                // Answered first: the key ends the process.
                answer(QStringLiteral("ok ") + command);
                QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
                return;
            } else throw Failed("unknown command");
            answer(QStringLiteral("ok ") + command);
        } catch (const std::exception& e) {
            answer(QStringLiteral("failed ") + command + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }

    static void answer(const QString& text) {
        std::printf("%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    }

    QSocketNotifier notifier_;
    QByteArray pending_;
};

void startDriver() {
    // A duplicate launch makes a core application only; it has nothing to drive.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) new Driver;
}
Q_COREAPP_STARTUP_FUNCTION(startDriver)

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const QString service = QString::fromStdString(options["--service"]);
    kavro::KavroConfig config = kavro::KavroConfig::compiledIn();
    config.standinBuild = true;
    config.functionsBaseUrl = service + QStringLiteral("/functions");
    config.identityBaseUrl = service + QStringLiteral("/identitytoolkit/v1");
    config.secureTokenBaseUrl = service + QStringLiteral("/securetoken/v1");
    config.standinHttpsPort = static_cast<quint16>(std::stoi(options["--https-port"]));
    config.standinCaFile = QString::fromStdString(options["--ca"]);
    config.contentsDir = QStringLiteral(KAVRO_APP_CONTENTS);
    kavro::KavroConfig::setCurrent(config);
    return kavro::host::runHost(argc, argv);
}
