// The real open panels, driven as a user drives them: several files, one
// file of given extensions and a folder are chosen and come back; a cancel,
// or the panel's parent going away, answers nothing; each panel opens where
// the user keeps files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/open_panels.h"
#include "testsupport/file_panel.h"
#include "testsupport/run_task.h"

namespace kavro::test {
namespace {

// What a panel answered, once it has.
struct Answer {
    // Tells a panel still open from one that was cancelled, since chosen is empty in both cases.
    bool done = false;
    QStringList chosen;
};

// The coroutine holds its own share of the answer, so it can still write there if it ends after
// the test body has let go of its copy.
QCoro::Task<void> collect(QCoro::Task<QStringList> asking, std::shared_ptr<Answer> answer) {
    answer->chosen = co_await std::move(asking);
    answer->done = true;
}

// Turns an optional path into a list, nothing into an empty one and a path into a list of one, so
// that all three kinds of panel can be checked in the same way.
QCoro::Task<void> collectOne(QCoro::Task<std::optional<QString>> asking, std::shared_ptr<Answer> answer) {
    const std::optional<QString> chosen = co_await std::move(asking);
    if (chosen) answer->chosen << *chosen;
    answer->done = true;
}

// Gives each test an empty home folder of its own and no remembered folder, so where a panel opens
// depends only on what the test creates and chooses.
class OpenPanelTest : public ::testing::Test {
protected:
    OpenPanelTest() {
        savedHome = qgetenv("HOME");
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        home = tmp.path() + QStringLiteral("/home");
        QDir().mkpath(home);
        qputenv("HOME", QFile::encodeName(home));
        // No user-dirs.dirs: the Pictures folder is the home's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/config")));
        // An empty handler leaves no substitute in place, so the real panels open. Both this and
        // the remembered folder are kept outside the fixture and would otherwise carry over from
        // an earlier test.
        ui::setOpenPanelHandler({});
        ui::forgetChosenFolder();
        parent = std::make_unique<QWidget>();
        parent->resize(900, 700);
        parent->show();
    }
    ~OpenPanelTest() override {
        // A test that stopped at a failed assertion may leave its panel open. Asking whether one
        // is shown first avoids waiting for a panel that is not there.
        if (QFileDialog* left = filePanelShown() ? waitForFilePanel() : nullptr) cancelFilePanel(left);
        parent.reset();
        // Lets waits that ended with the parent run to their end while the temporary folders still
        // exist; those go only after this body, with the members.
        spinFor(std::chrono::milliseconds(20));
        ui::forgetChosenFolder();
        qputenv("HOME", savedHome);
        qputenv("XDG_CONFIG_HOME", savedConfig);
    }

    QString write(const QString& relative) {
        const QString path = home + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The content is no real image; these tests look only at paths.
        file.write("bytes");
        return path;
    }
    QString folder(const QString& relative) {
        const QString path = home + QLatin1Char('/') + relative;
        QDir().mkpath(path);
        return path;
    }

    std::shared_ptr<Answer> askFiles() {
        auto answer = std::make_shared<Answer>();
        // Started detached, so the call returns while the panel is still open and the test can
        // then choose or cancel in it.
        startDetached(collect(ui::chooseFiles(parent.get(), QStringLiteral("Choose files")), answer),
                      QStringLiteral("test panel"));
        return answer;
    }
    std::shared_ptr<Answer> askLogo() {
        auto answer = std::make_shared<Answer>();
        startDetached(collectOne(ui::chooseFile(parent.get(), QStringLiteral("Choose logo"),
                                                {QStringLiteral("png"), QStringLiteral("webp")}),
                                 answer),
                      QStringLiteral("test panel"));
        return answer;
    }
    std::shared_ptr<Answer> askFolder() {
        auto answer = std::make_shared<Answer>();
        startDetached(collectOne(ui::chooseFolder(parent.get(), QStringLiteral("Choose folder")), answer),
                      QStringLiteral("test panel"));
        return answer;
    }

    // The folder the panel of `ask` opens in; the panel is cancelled.
    QString opensIn(const std::function<std::shared_ptr<Answer>()>& ask) {
        const std::shared_ptr<Answer> answer = ask();
        QFileDialog* panel = waitForFilePanel();
        // No folder has this name, so the caller's comparison fails with a readable text and the
        // missing panel is not touched.
        if (!panel) return QStringLiteral("<no panel>");
        const QString shown = panel->directory().absolutePath();
        EXPECT_TRUE(cancelFilePanel(panel));
        // The panel must have answered before the next one is asked for, as callers open several
        // in a row.
        EXPECT_TRUE(waitUntil([&] { return answer->done; }));
        return shown;
    }

    QTemporaryDir tmp;
    QString home;
    QByteArray savedHome, savedConfig;
    std::unique_ptr<QWidget> parent;
};

TEST_F(OpenPanelTest, ChosenFilesAFileOfTheGivenExtensionsAndAFolderComeBack) {
    const QString a = write(QStringLiteral("shoot/a.jpg")), b = write(QStringLiteral("shoot/b.jpg"));
    const QString logo = write(QStringLiteral("brand/logo.png"));
    const QString exports = folder(QStringLiteral("exports"));
    struct Case {
        const char* what;
        // A function and not an answer, so that each panel opens only when the loop reaches its
        // case.
        std::function<std::shared_ptr<Answer>()> ask;
        QStringList choose;
    };
    const Case cases[] = {
        {"several files", [this] { return askFiles(); }, {a, b}},
        {"one file of its extensions", [this] { return askLogo(); }, {logo}},
        {"a folder", [this] { return askFolder(); }, {exports}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<Answer> answer = c.ask();
        QFileDialog* panel = waitForFilePanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_FALSE(answer->done);
        ASSERT_TRUE(chooseInFilePanel(panel, c.choose));
        ASSERT_TRUE(waitUntil([&] { return answer->done; }));
        EXPECT_EQ(answer->chosen, c.choose);
        // The old panel has to be gone before the next round, or waitForFilePanel could pick it up
        // in place of the new one.
        EXPECT_TRUE(waitUntil([] { return !filePanelShown(); }));
    }
}

TEST_F(OpenPanelTest, ACancelOrThePanelsParentGoingAwayAnswersNothing) {
    write(QStringLiteral("shoot/a.jpg"));
    for (const auto& ask : {std::function<std::shared_ptr<Answer>()>([this] { return askFiles(); }),
                            std::function<std::shared_ptr<Answer>()>([this] { return askFolder(); })}) {
        const std::shared_ptr<Answer> answer = ask();
        ASSERT_TRUE(cancelFilePanel(waitForFilePanel()));
        ASSERT_TRUE(waitUntil([&] { return answer->done; }));
        EXPECT_TRUE(answer->chosen.isEmpty());
    }

    // The window that asked closes while its panel is open (a sign-out):
    // the panel goes with it and the wait still ends.
    const std::shared_ptr<Answer> answer = askLogo();
    ASSERT_NE(waitForFilePanel(), nullptr);
    // Destroys the panel along with its parent. The coroutine must then resume with no path; if it
    // did not, the caller would wait for ever.
    parent.reset();
    ASSERT_TRUE(waitUntil([&] { return answer->done; }));
    EXPECT_TRUE(answer->chosen.isEmpty());
    EXPECT_FALSE(filePanelShown());
}

// The steps build on each other and their order matters: no Pictures folder, then one, then a
// chosen file's folder, then a chosen folder that is removed.
TEST_F(OpenPanelTest, OpensInTheLastChosenFolderElsePicturesElseHome) {
    const auto files = [this] { return askFiles(); };
    const auto folders = [this] { return askFolder(); };
    // The fresh home has no Pictures folder yet, so the panel falls back to the home itself. The
    // cancel inside opensIn leaves nothing remembered for the next step.
    EXPECT_EQ(opensIn(files), home);
    const QString pictures = folder(QStringLiteral("Pictures"));
    EXPECT_EQ(opensIn(folders), pictures);

    // Chosen files: their folder next time, for every kind of panel; a
    // cancel changes nothing.
    const QString a = write(QStringLiteral("shoot/day 1/a.jpg"));
    std::shared_ptr<Answer> answer = askFiles();
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {a}));
    ASSERT_TRUE(waitUntil([&] { return answer->done; }));
    // The file's folder is remembered, not the file: shoot/day 1/a.jpg opens the next panel in
    // shoot/day 1.
    EXPECT_EQ(opensIn(folders), QFileInfo(a).absolutePath());
    EXPECT_EQ(opensIn([this] { return askLogo(); }), QFileInfo(a).absolutePath());

    // A chosen folder: that folder; once it is gone, Pictures again.
    const QString exports = folder(QStringLiteral("exports"));
    answer = askFolder();
    ASSERT_TRUE(chooseInFilePanel(waitForFilePanel(), {exports}));
    ASSERT_TRUE(waitUntil([&] { return answer->done; }));
    EXPECT_EQ(opensIn(files), exports);
    ASSERT_TRUE(QDir(exports).removeRecursively());
    // The folder chosen before, shoot/day 1, still exists, yet the panel goes to Pictures: only
    // the latest choice is remembered, with no way back to older ones.
    EXPECT_EQ(opensIn(files), pictures);
}

}  // namespace
}  // namespace kavro::test
