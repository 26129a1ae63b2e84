#pragma once
// Small building blocks shared by every screen: the busy indicator, the two
// button kinds of the theme, labelled texts and a centred, scrollable card.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

class QVBoxLayout;

namespace kavro::ui {

// A circular busy indicator; it animates only while visible.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr, int diameter = 36);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
    int diameter_;
};

QPushButton* makeFilledButton(const QString& text, const QString& objectName, QWidget* parent = nullptr);
QPushButton* makeTextButton(const QString& text, const QString& objectName, QWidget* parent = nullptr);

// A label with a theme role ("title", "heading", "secondary", "error" or none).
QLabel* makeLabel(const QString& text, const QString& objectName, const QString& role = {},
                  QWidget* parent = nullptr);

// A page background: fills its area with the page colour.
QWidget* makePage(const QString& objectName, QWidget* parent = nullptr);

// A centred spinner with an optional caption below, as a page of its own.
QWidget* makeProgressPage(const QString& objectName, const QString& caption = {}, QWidget* parent = nullptr);

// A card at most `maxWidth` wide, centred in a scroll area that fills `page`.
// Returns the card's layout for the caller to fill.
QVBoxLayout* makeCenteredCard(QWidget* page, int maxWidth, const QString& cardObjectName);

}  // namespace kavro::ui
