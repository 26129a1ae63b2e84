#pragma once
// The frame every dialog of the sharing screens uses: a title, a body that
// scrolls when it outgrows the window, and a row of actions at the end.
#include <QScrollArea>
#include <QString>

#include "kavro_uploader/ui/navigator.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kavro::ui {

// A scroll area as tall as its content, up to a limit, so that a short
// dialog stays short and a long one scrolls.
class FittingScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit FittingScrollArea(int maxHeight, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void setMaxContentHeight(int height);

private:
    int maxHeight_;
};

class SharingDialog : public Route {
    Q_OBJECT
public:
    SharingDialog(const QString& objectName, int width, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QLabel* titleLabel() const { return title_; }
    QVBoxLayout* body() const { return body_; }
    QHBoxLayout* actions() const { return actions_; }

    // For a dialog that a click outside does not close: Escape still closes
    // it with `answer` (as its "Cancel" does), unless it is busy.
    void closeOnEscapeWith(const QVariant& answer) { escapeAnswer_ = answer; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitToWindow();

    QVariant escapeAnswer_;  // invalid: Escape follows the dialog's dismissibility

    QLabel* title_;
    QVBoxLayout* body_;
    QHBoxLayout* actions_;
    FittingScrollArea* scroll_;
};

// Whether confirming a question destroys something: such a question opens
// on "Cancel" rather than on its confirm action.
enum class Confirming { Harmless, Destructive };

// A question with a cancel and a confirm action: true only for the confirm
// action (Escape or a click outside answers false). Nothing when `context`
// is not shown in a navigator.
QCoro::Task<bool> confirmAction(QWidget* context, QString title, QString text, QString confirmLabel,
                                QString objectName, Confirming kind);

}  // namespace kavro::ui
