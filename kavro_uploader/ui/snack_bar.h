#pragma once
// The snack bar: one short notice at the bottom of the window that hides
// itself after its duration.
#include <QFrame>
#include <QTimer>
#include <chrono>

class QLabel;

namespace kavro::ui {

class SnackBar : public QFrame {
    Q_OBJECT
public:
    explicit SnackBar(QWidget* parent);

    void showMessage(const QString& text, std::chrono::milliseconds duration);
    QString text() const;
    // Places the bar at the bottom centre of its parent.
    void reposition();

private:
    QLabel* label_;
    QTimer hideTimer_;
};

}  // namespace kavro::ui
