/*
 * Keeps what users enter into a single-line and a multi-line editor within a number of characters.
 * Each way in, such as keys, input methods, paste and drops, works out how much of the new text
 * fits, counting the text it replaces as freed room. When all of it fits, the event goes to Qt's
 * own handler unchanged; otherwise only the leading part that fits is inserted. The shared helpers
 * count a surrogate pair as one character, so a cut never splits one.
 */
#include "kavro_uploader/ui/character_limited_edits.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextCursor>

#include <memory>

namespace kavro::ui {

namespace {

// Where the character starting at `i` ends: a surrogate pair is one character.
qsizetype nextCharacter(QStringView text, qsizetype i) {
    // An unpaired surrogate falls through and counts as one character, so the walk always moves
    // forward.
    if (i + 1 < text.size() && text[i].isHighSurrogate() && text[i + 1].isLowSurrogate()) return i + 2;
    return i + 1;
}

// The text a key press types into a field, or nothing for a key that types
// nothing (shortcuts, control keys). Follows what Qt's editors insert.
QString typedText(const QKeyEvent* event, bool multiLine, bool tabTypes) {
    if (multiLine && (event->matches(QKeySequence::InsertParagraphSeparator) ||
                      event->matches(QKeySequence::InsertLineSeparator)))
        return QStringLiteral("\n");
    const QString text = event->text();
    if (text.isEmpty()) return {};
    // The modifiers are compared for exact equality below, so the keypad flag would otherwise hide
    // a Ctrl shortcut.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Only these exact combinations are shortcuts. Ctrl with Alt goes on, because Windows reports
    // AltGr that way and it types characters on many layouts.
    if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) return {};
    const QChar first = text.front();
    // Must come before the control test, as a tab is itself a control character and would be
    // dropped there.
    if (first == QLatin1Char('\t')) return tabTypes ? text : QString();
    if (first.category() == QChar::Other_Control) return {};
    return text;
}

// An input method's event with its commit cut to what fits in `text`, or null
// when all of it fits. Its replacement is relative to the cursor; without one
// the commit replaces the selection.
std::unique_ptr<QInputMethodEvent> fittingInputMethodEvent(const QInputMethodEvent* event, const QString& text,
                                                           int cursor, const QString& selected, qsizetype limit) {
    const QString commit = event->commitString();
    if (commit.isEmpty()) return nullptr;
    // The replaced text frees room for the commit, so it has to be the same stretch that the
    // editor will remove.
    const QString replaced = event->replacementLength() == 0
                                 ? selected
                                 : text.mid(cursor + event->replacementStart(), event->replacementLength());
    const QString fits = fittingInsertion(characterCount(text), characterCount(replaced), commit, limit);
    // fits is a leading part of commit, so equal lengths mean that nothing was cut.
    if (fits.size() == commit.size()) return nullptr;
    // The preedit text and its attributes are carried over, so only the committed text differs
    // from the original event.
    auto cut = std::make_unique<QInputMethodEvent>(event->preeditString(), event->attributes());
    cut->setCommitString(fits, event->replacementStart(), event->replacementLength());
    return cut;
}

}  // namespace

// Counts code points, not UTF-16 units: a letter followed by one surrogate pair has size 3 and
// count 2.
qsizetype characterCount(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); i = nextCharacter(text, i)) ++count;
    return count;
}

QString firstCharacters(QStringView text, qsizetype count) {
    qsizetype end = 0;
    // Stops at the end of a shorter text; a count of 0 or less gives an empty string.
    for (qsizetype taken = 0; taken < count && end < text.size(); ++taken) end = nextCharacter(text, end);
    return text.left(end).toString();
}

QString fittingInsertion(qsizetype current, qsizetype replaced, QStringView inserted, qsizetype limit) {
    // With a limit of 10, 9 characters present and 2 of them replaced, the room is 10 - (9 - 2) =
    // 3, so "abcde" becomes "abc".
    const qsizetype room = limit - (current - replaced);
    // Also covers text already over the limit: 12 present, none replaced and a limit of 10 gives
    // -2, so nothing is inserted.
    if (room <= 0) return {};
    return firstCharacters(inserted, room);
}

// ---- LimitedLineEdit ------------------------------------------------------------------

LimitedLineEdit::LimitedLineEdit(int characterLimit, const QString& text, QWidget* parent)
    : QLineEdit(text, parent), limit_(characterLimit) {}

QString LimitedLineEdit::fitting(const QString& inserted) const {
    return fittingInsertion(characterCount(text()), characterCount(selectedText()), inserted, limit_);
}

void LimitedLineEdit::pasteWithinLimit() {
    if (isReadOnly()) return;
    const QString clip = QGuiApplication::clipboard()->text();
    const QString fits = fitting(clip);
    if (fits.size() == clip.size()) {
        paste();  // the editor's own paste, with its own undo step
    } else if (!fits.isEmpty()) {
        // insert replaces the selection, which fitting has counted as freed. When nothing fits,
        // neither the text nor the selection is touched.
        insert(fits);
    }
}

void LimitedLineEdit::keyPressEvent(QKeyEvent* event) {
    if (!isReadOnly()) {
        // Paste needs its own test: typedText returns nothing for Ctrl+V, so the key would reach
        // the base class and paste without a limit.
        if (event->matches(QKeySequence::Paste)) {
            pasteWithinLimit();
            event->accept();
            return;
        }
        const QString typed = typedText(event, false, false);
        if (!typed.isEmpty()) {
            const QString fits = fitting(typed);
            // Steps in only when something must be cut; otherwise Qt's handler below types the key
            // as usual.
            if (fits.size() < typed.size()) {
                if (!fits.isEmpty()) insert(fits);
                // Accepted even when nothing was inserted, so a key refused by a full field is not
                // passed on to the parent widget.
                event->accept();
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

void LimitedLineEdit::inputMethodEvent(QInputMethodEvent* event) {
    if (!isReadOnly()) {
        if (auto cut = fittingInputMethodEvent(event, text(), cursorPosition(), selectedText(), limit_)) {
            QLineEdit::inputMethodEvent(cut.get());
            // The base class saw only the shortened copy, so its answer is copied back to the
            // event Qt delivered.
            event->setAccepted(cut->isAccepted());
            return;
        }
    }
    QLineEdit::inputMethodEvent(event);
}

void LimitedLineEdit::dropEvent(QDropEvent* event) {
    // A drag inside the field moves its own text and adds nothing.
    const QMimeData* mime = event->mimeData();
    if (isReadOnly() || !mime || event->source() == this) {
        QLineEdit::dropEvent(event);
        return;
    }
    const QString dropped = mime->text();
    // A drop inserts where it lands; the selection stays.
    const QString fits = fittingInsertion(characterCount(text()), 0, dropped, limit_);
    if (fits.size() == dropped.size()) {
        QLineEdit::dropEvent(event);
        return;
    }
    if (fits.isEmpty()) {
        // With no room at all the drop is refused, and the field stays as it was.
        event->ignore();
        return;
    }
    QMimeData cut;
    cut.setText(fits);
    // Keeps the position, so the shortened text lands where the user dropped it. The event only
    // points to cut, which must outlive the call below.
    QDropEvent inner(event->position(), event->possibleActions(), &cut, event->buttons(), event->modifiers());
    inner.setDropAction(event->dropAction());
    QLineEdit::dropEvent(&inner);
    // The drag's source learns the outcome from the outer event, so the inner event's action and
    // acceptance are copied to it.
    event->setDropAction(inner.dropAction());
    event->setAccepted(inner.isAccepted());
}

void LimitedLineEdit::mouseReleaseEvent(QMouseEvent* event) {
    // The selection paste of the middle button (where the system has one).
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && !isReadOnly() && clipboard->supportsSelection()) {
        const QString clip = clipboard->text(QClipboard::Selection);
        const QString fits = fittingInsertion(characterCount(text()), 0, clip, limit_);
        if (fits.size() < clip.size()) {
            // insert would replace the selection, but the room was worked out with nothing
            // replaced, so the selection is cleared first.
            deselect();
            if (!fits.isEmpty()) insert(fits);
            event->accept();
            return;
        }
    }
    QLineEdit::mouseReleaseEvent(event);
}

void LimitedLineEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    // popup returns while the menu is still open, so the menu cannot be deleted here and deletes
    // itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The standard menu's paste is the action wired to the editor's own paste.
    for (QAction* action : menu->actions()) {
        // disconnect succeeds only where such a connection existed, which picks out the paste
        // action without relying on its translated text. Both forms are tried because a connection
        // can be made by slot name or by function pointer.
        if (disconnect(action, SIGNAL(triggered()), this, SLOT(paste())) ||
            disconnect(action, &QAction::triggered, this, &QLineEdit::paste))
            connect(action, &QAction::triggered, this, &LimitedLineEdit::pasteWithinLimit);
    }
    menu->popup(event->globalPos());
}

// ---- LimitedPlainTextEdit -----------------------------------------------------------

LimitedPlainTextEdit::LimitedPlainTextEdit(int characterLimit, QWidget* parent)
    : QPlainTextEdit(parent), limit_(characterLimit) {}

QString LimitedPlainTextEdit::fitting(const QString& inserted) const {
    // Qt separates the paragraphs of selectedText with U+2029 and those of toPlainText with a
    // newline. Each is one character, so the two counts can be subtracted.
    return fittingInsertion(characterCount(toPlainText()), characterCount(textCursor().selectedText()), inserted,
                            limit_);
}

void LimitedPlainTextEdit::keyPressEvent(QKeyEvent* event) {
    // A tab counts as typed text only when it does not move the focus. Paste needs no test here,
    // as it arrives through insertFromMimeData.
    const QString typed = isReadOnly() ? QString() : typedText(event, true, !tabChangesFocus());
    if (!typed.isEmpty()) {
        const QString fits = fitting(typed);
        if (fits.size() < typed.size()) {
            if (!fits.isEmpty()) {
                // textCursor returns a copy, so it is set back after the insertion to place the
                // editor's cursor behind the new text. insertText replaces any selection.
                QTextCursor cursor = textCursor();
                cursor.insertText(fits);
                setTextCursor(cursor);
                ensureCursorVisible();
            }
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void LimitedPlainTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    if (!isReadOnly()) {
        const QTextCursor cursor = textCursor();
        if (auto cut = fittingInputMethodEvent(event, toPlainText(), cursor.position(), cursor.selectedText(), limit_)) {
            QPlainTextEdit::inputMethodEvent(cut.get());
            event->setAccepted(cut->isAccepted());
            return;
        }
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// Qt's editor routes both paste and drops through this method, so one check covers both.
void LimitedPlainTextEdit::insertFromMimeData(const QMimeData* source) {
    if (!source || isReadOnly()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    // A plain-text editor inserts the text form of what arrives.
    const QString inserted = source->text();
    const QString fits = fitting(inserted);
    if (fits.size() == inserted.size()) {
        // Passes the original data on when all of it fits, including when its text is empty.
        QPlainTextEdit::insertFromMimeData(source);
    } else if (!fits.isEmpty()) {
        QMimeData cut;
        cut.setText(fits);
        QPlainTextEdit::insertFromMimeData(&cut);
    }
}

}  // namespace kavro::ui
