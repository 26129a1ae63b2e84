#pragma once
// kavro_ui_tour: walks the real application's screens against the stand-in
// by pressing their real buttons and saves, for each step, a picture and the
// visible texts of the window. Each screen area registers its steps in its
// own file; steps run in the order of their keys.
#include <QSize>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro_common/config.h"

namespace kavro {
class IdentityClient;
class MemoryTokenStore;
namespace ui {
class KavroUploaderApp;
}
}  // namespace kavro

namespace kavro::tour {

// A step that could not be reached.
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tour {
public:
    Tour(KavroConfig config, QString serviceBase, QString outDir, QSize windowSize = kDefaultWindowSize);
    ~Tour();

    static constexpr QSize kDefaultWindowSize{1280, 860};

    // The window's size for the following steps (a new window gets it too).
    void resizeWindow(QSize size);
    QSize windowSize() const { return windowSize_; }

    // The stand-in's control interface (POST with a body, else GET).
    nlohmann::json control(const QString& path, const nlohmann::json& body = nullptr);
    // The next call of the callable `function` is answered as a busy service
    // answers it.
    void busyOnce(const std::string& function);

    // The application window, created on first use.
    ui::KavroUploaderApp* app();
    // The QR connect screen with nobody signed in.
    void signedOut();
    // Approves the QR code for `uid` from a signed-out start, and waits for
    // `until` (an object name) to show.
    void signInAs(const QString& uid, const QString& until);
    // The workspace of `uid`, signing in anew only when another user (or
    // nobody) is signed in.
    void workspaceOf(const QString& uid);

    QWidget* waitFor(const QString& objectName, std::chrono::milliseconds limit = std::chrono::seconds(15));
    void click(const QString& objectName);
    // A key press and release on the control with the keyboard focus.
    void pressKey(Qt::Key key);
    void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(250));
    // Lets the application run until `condition` holds or `limit` has passed;
    // answers the condition's last answer.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    // Saves OUTDIR/NN-name.png and OUTDIR/NN-name.txt, with the windows that
    // stand over the application (an open file panel) drawn in.
    void shoot(const QString& name);
    // The same for a window of its own, outside the application window.
    void shootWindow(QWidget* window, const QString& name);

private:
    KavroConfig config_;
    QString serviceBase_;
    QString outDir_;
    QSize windowSize_;
    int shots_ = 0;
    std::shared_ptr<MemoryTokenStore> store_;
    std::unique_ptr<IdentityClient> identity_;
    std::unique_ptr<ui::KavroUploaderApp> app_;
};

struct Step {
    QString key;   // ordering key, e.g. "30-workspace/10"
    QString name;  // matched by --only
    std::function<void(Tour&)> run;
};

std::vector<Step>& steps();

struct Registration {
    Registration(QString key, QString name, std::function<void(Tour&)> run) {
        steps().push_back(Step{std::move(key), std::move(name), std::move(run)});
    }
};

// Every visible text of `root`, one per line, top to bottom; widgets of
// windows of their own (an open file panel) are left to their window.
QStringList visibleTexts(QWidget* root);

}  // namespace kavro::tour
