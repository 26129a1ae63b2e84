// Text fields with a character limit: counting code points, and cutting what
// arrives by the input paths the screen tests do not take (several typed
// characters at once, an input method's commit, a drop, the context menu's
// paste).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <functional>
#include <memory>

#include "kavro_uploader/ui/character_limited_edits.h"

using namespace kavro::ui;

namespace {

const QString kSmile = QStringLiteral("\U0001F600");

TEST(CharacterLimit, CountsCodePointsAndNeverSplitsAPair) {
    const struct {
        qsizetype current, replaced;
        QString inserted;
        qsizetype limit;
        QString fits;
    } cases[] = {
        {8, 0, "abc", 10, "ab"},
        {10, 0, "a", 10, ""},
        {10, 2, "abc", 10, "ab"},
        {12, 1, "a", 10, ""},  // a stored text already past the limit takes nothing more
        {8, 0, kSmile + kSmile + kSmile, 10, kSmile + kSmile},
        {9, 0, kSmile + "a", 10, kSmile},
        {9, 0, QString(QChar(0xD83D)) + "a", 10, QString(QChar(0xD83D))},  // a lone half counts as one
    };
    for (const auto& c : cases)
        EXPECT_EQ(fittingInsertion(c.current, c.replaced, c.inserted, c.limit), c.fits)
            << c.inserted.toStdString() << " into " << c.current << " of " << c.limit;
    EXPECT_EQ(characterCount(kSmile + "ab" + QChar(0xDC00)), 4);
    EXPECT_EQ(firstCharacters(kSmile + kSmile, 1), kSmile);
}

// One field of each kind holding "12345678" under a limit of 10, the cursor
// at its end, with a way to read its text and the surface that the pointer
// (a drop, a right click) meets.
struct Field {
    const char* kind;
    std::function<std::unique_ptr<QWidget>()> make;
    std::function<QString(QWidget*)> text;
    std::function<QWidget*(QWidget*)> surface;
};

std::vector<Field> fields() {
    return {
        {"line",
         [] { return std::make_unique<LimitedLineEdit>(10, QStringLiteral("12345678")); },
         [](QWidget* w) { return static_cast<QLineEdit*>(w)->text(); }, [](QWidget* w) { return w; }},
        {"plain",
         [] {
             auto edit = std::make_unique<LimitedPlainTextEdit>(10);
             edit->setPlainText(QStringLiteral("12345678"));
             edit->moveCursor(QTextCursor::End);
             return std::unique_ptr<QWidget>(std::move(edit));
         },
         [](QWidget* w) { return static_cast<QPlainTextEdit*>(w)->toPlainText(); },
         [](QWidget* w) { return static_cast<QPlainTextEdit*>(w)->viewport(); }},
    };
}

TEST(CharacterLimitedEdits, TextFromEveryOtherInputPathIsCutAtTheLimit) {
    for (const Field& field : fields()) {
        {
            std::unique_ptr<QWidget> edit = field.make();
            edit->show();
            QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("abc"));
            QApplication::sendEvent(edit.get(), &typed);
            EXPECT_EQ(field.text(edit.get()), "12345678ab") << field.kind << ": several characters from one key";
        }
        {
            std::unique_ptr<QWidget> edit = field.make();
            edit->show();
            QInputMethodEvent composed;
            composed.setCommitString(kSmile + kSmile + kSmile);
            QApplication::sendEvent(edit.get(), &composed);
            EXPECT_EQ(field.text(edit.get()), "12345678" + kSmile + kSmile) << field.kind << ": an input method";
        }
        {
            std::unique_ptr<QWidget> edit = field.make();
            edit->show();
            QMimeData mime;
            mime.setText(QStringLiteral("xyz"));
            // As a drag from another program arrives: entering, then dropping.
            QDragEnterEvent entered(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(field.surface(edit.get()), &entered);
            QDropEvent dropped(QPointF(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(field.surface(edit.get()), &dropped);
            const QString text = field.text(edit.get());
            EXPECT_EQ(text.size(), 10) << field.kind << ": a drop";
            EXPECT_EQ(QString(text).remove(QStringLiteral("xy")), "12345678") << field.kind << ": a drop";
        }
        {
            std::unique_ptr<QWidget> edit = field.make();
            edit->show();
            QGuiApplication::clipboard()->setText(QStringLiteral("xyz"));
            QContextMenuEvent asked(QContextMenuEvent::Mouse, QPoint(2, 2), edit->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(field.surface(edit.get()), &asked);
            QAction* paste = nullptr;
            for (QAction* action : edit->findChildren<QAction*>())
                if (action->text().startsWith(QStringLiteral("&Paste"))) paste = action;
            ASSERT_NE(paste, nullptr) << field.kind;
            paste->trigger();
            EXPECT_EQ(field.text(edit.get()), "12345678xy") << field.kind << ": the context menu's paste";
        }
    }
}

}  // namespace
