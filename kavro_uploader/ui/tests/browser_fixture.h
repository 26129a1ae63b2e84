#pragma once
// A signed-in backend against the stand-in, a window with a navigator, and
// helpers to seed collections with real image bytes and to drive the
// collection browser, the file preview and their dialogs by object name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "kavro_auth/identity_client.h"
#include "kavro_auth/token_store.h"
#include "kavro_common/config.h"
#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/tests/test_images.h"
#include "kavro_uploader/workspace_models.h"
#include "testsupport/run_task.h"
#include "testsupport/widget_input.h"
#include "testsupport/standin_process.h"

namespace kavro::test {

using Json = nlohmann::json;

// What the replaced folder panel answers (empty: the user cancels).
inline QString& chosenFolder() {
    // One string for the whole program, so the constructor clears it to keep a choice from
    // reaching the next test.
    static QString folder;
    return folder;
}

inline QCoro::Task<QStringList> answerFolderPanel(QWidget*, ui::OpenPanelRequest) {
    if (chosenFolder().isEmpty()) co_return QStringList{};
    co_return QStringList{chosenFolder()};
}

class BrowserFixture : public ::testing::Test {
protected:
    // The constructor dereferences this pointer, so a derived suite that declares its own
    // SetUpTestSuite must call this one too.
    static void SetUpTestSuite() { standinProcess = new StandinProcess(); }
    static void TearDownTestSuite() {
        delete standinProcess;
        standinProcess = nullptr;
    }

    BrowserFixture() : standin(*standinProcess) {
        // The process outlives each test, and a fault that was set but not used up would otherwise
        // hit the next one.
        standin.control("faults/clear", Json::object());
        config = KavroConfig::compiledIn();
        config.standinBuild = true;
        standin.pointAt(config);
        config.standinHttpsPort = standin.httpsPort();
        config.standinCaFile = standin.caFile();
        KavroConfig::setCurrent(config);
        identity = std::make_unique<IdentityClient>(
            IdentityEndpoints{config.identityBaseUrl, config.secureTokenBaseUrl, config.webApiKey, true},
            std::make_shared<MemoryTokenStore>());
        const Json token =
            standin.control("identity/custom-token", {{"uid", "reader"}, {"claims", {{"desktopUploader", true}}}});
        runTask(identity->signInWithCustomToken(QString::fromStdString(token["customToken"].get<std::string>())));
        backend = CreatorBackend::create(identity.get(), config);
        // The image cache is shared by the whole program; a picture left by an earlier test would
        // hide a request this one expects.
        ui::ImageCache::instance().evictAll();
        chosenFolder().clear();
        ui::setOpenPanelHandler(answerFolderPanel);

        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = new ui::Navigator(window.get());
        navigator->setFirst(new QWidget);
        layout->addWidget(navigator);
        window->resize(1280, 860);
        window->show();
    }

    ~BrowserFixture() override {
        // Pages are closed first, while the backend they may use is still alive. The window goes
        // next, and the short spin lets pending work finish before the members are destroyed.
        if (navigator) navigator->popToFirst();
        window.reset();
        spinFor(std::chrono::milliseconds(20));
        ui::setOpenPanelHandler({});
    }

    // A collection owned by "pro" and shared with "reader", replacing its files.
    UploaderProject seedProject(const std::string& id, const std::string& name, const Json& files = Json::array(),
                                bool privateCollection = false) {
        // The uids decide who can see the collection: a private one lists "reader" alone, and the
        // returned project must agree with that in its space type and flag.
        Json body = {{"projectId", id},
                     {"name", name},
                     {"uids", privateCollection ? Json{"reader"} : Json{"pro", "reader"}},
                     {"files", files},
                     {"privateCollection", privateCollection}};
        standin.control("downloads/project", body);
        UploaderProject project;
        project.id = QString::fromStdString(id);
        project.name = QString::fromStdString(name);
        project.creatorName = QStringLiteral("Rio Vance");
        project.spaceType = privateCollection ? QStringLiteral("personal") : QStringLiteral("creator");
        project.privateCollection = privateCollection;
        project.sourceType = QStringLiteral("r2");
        return project;
    }

    // Adds files with real bytes to a seeded collection.
    Json addFiles(const std::string& projectId, const Json& files) {
        return standin.control("browser/files", {{"projectId", projectId}, {"files", files}});
    }

    // The bytes travel as base64, since the control request is JSON.
    static Json imageFile(const std::string& id, const std::string& name, const std::string& category,
                          const QByteArray& bytes, const std::string& contentType = "image/jpeg") {
        return {{"id", id},
                {"name", name},
                {"category", category},
                {"contentType", contentType},
                {"base64", bytes.toBase64().toStdString()}};
    }

    size_t requestsTo(const std::string& prefix) {
        return standin.control(QString::fromStdString("requests?prefix=" + prefix)).size();
    }

    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return kavro::test::waitUntil(condition, limit);
    }

    // The visible widget named `name`, waiting up to `limit`.
    template <typename T = QWidget>
    T* find(const QString& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        T* found = nullptr;
        waitUntil(
            [&] {
                // Several pages on the navigator can hold a widget of the same name, so hidden
                // ones are skipped and the first visible one is taken.
                for (T* w : window->findChildren<T*>(name))
                    if (w->isVisibleTo(window.get())) {
                        found = w;
                        return true;
                    }
                return false;
            },
            limit);
        // Records a failure but does not stop the test: the result is null, which callers have to
        // check, as text() and click() do.
        if (!found) ADD_FAILURE() << "never shown: " << name.toStdString();
        return found;
    }

    // Whether a widget named `name` is shown right now (no waiting).
    bool shownNow(const QString& name) {
        for (QWidget* w : window->findChildren<QWidget*>(name))
            if (w->isVisibleTo(window.get())) return true;
        return false;
    }

    QString text(const QString& name) {
        auto* label = find<QLabel>(name);
        return label ? label->text() : QString();
    }

    void click(const QString& name) {
        if (auto* button = find<QAbstractButton>(name)) {
            EXPECT_TRUE(button->isEnabled()) << name.toStdString();
            EXPECT_TRUE(kavro::test::clickWhenLaidOut(button)) << name.toStdString();
        }
    }

    template <typename Screen>
    Screen* push(Screen* screen) {
        // Detached, so the test can work with the page without waiting for the push to finish.
        startDetached(pushAndForget(navigator, screen), QStringLiteral("test page"));
        return screen;
    }

    // Static with parameters taken by value: the coroutine keeps its own copies and does not refer
    // to the fixture, and the QPointer turns null if the navigator is gone.
    static QCoro::Task<void> pushAndForget(QPointer<ui::Navigator> navigator, ui::Route* route) {
        if (navigator) co_await navigator->push(route);
    }

    static inline StandinProcess* standinProcess = nullptr;
    StandinProcess& standin;
    KavroConfig config;
    // Declared before `backend`, which was given a raw pointer to it; members are destroyed in
    // reverse order, so the fixture lets go of the backend first.
    std::unique_ptr<IdentityClient> identity;
    std::shared_ptr<CreatorBackend> backend;
    std::unique_ptr<QWidget> window;
    QPointer<ui::Navigator> navigator;
};

}  // namespace kavro::test
