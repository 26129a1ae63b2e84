#pragma once
// Text fields that hold at most a number of characters. What the user types,
// pastes, drops or composes is refused from the character that would pass the
// limit on: the text around the cursor stays as it was, and the field's own
// undo keeps working. Text set by the program is kept whole (a stored value
// that is already too long shows as it is, for the user to shorten).
//
// Characters are Unicode code points: an emoji counts once, and a limit never
// splits one in two.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QStringView>

class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

namespace kavro::ui {

qsizetype characterCount(QStringView text);
// The first `count` characters of `text` (all of it when it is shorter).
QString firstCharacters(QStringView text, qsizetype count);
// The part of `inserted` that fits into a text of `current` characters when
// it replaces `replaced` of them, under a limit of `limit` characters.
QString fittingInsertion(qsizetype current, qsizetype replaced, QStringView inserted, qsizetype limit);

class LimitedLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LimitedLineEdit(int characterLimit, const QString& text = {}, QWidget* parent = nullptr);
    int characterLimit() const { return limit_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // What of `inserted` fits in place of the selection.
    QString fitting(const QString& inserted) const;
    void pasteWithinLimit();

    int limit_;
};

class LimitedPlainTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LimitedPlainTextEdit(int characterLimit, QWidget* parent = nullptr);
    int characterLimit() const { return limit_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    // Paste, drop and the selection paste all arrive here.
    void insertFromMimeData(const QMimeData* source) override;

private:
    QString fitting(const QString& inserted) const;

    int limit_;
};

}  // namespace kavro::ui
