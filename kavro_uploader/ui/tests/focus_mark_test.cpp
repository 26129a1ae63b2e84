// The keyboard focus mark on every kind of button the theme styles: a
// control with keyboard focus must look clearly different from the same
// control without it. "Clearly" as accessibility guidance measures it:
// pixels whose colour changes with a contrast of at least 3:1, over an area
// at least as large as the control's outline.
#include <QApplication>
#include <QGridLayout>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <cmath>
#include <functional>

#include "kavro_uploader/ui/focus_ring.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

using namespace kavro::ui;

namespace {

double luminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Pixels that change between the two pictures with a contrast of 3:1 or more.
int markedPixels(const QImage& without, const QImage& with) {
    int count = 0;
    for (int y = 0; y < std::min(without.height(), with.height()); ++y)
        for (int x = 0; x < std::min(without.width(), with.width()); ++x)
            if (contrast(without.pixel(x, y), with.pixel(x, y)) >= 3.0) ++count;
    return count;
}

QPushButton* outlined(const QString& text, const QString& name) {
    // As the collection toolbar styles its buttons, with a sheet of its own.
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 18px; "
                                    "padding: 8px 16px; color: %2; font-weight: 600; }")
                         .arg(theme::scheme().outline.name(), theme::scheme().primary.name()));
    return b;
}

QPushButton* kind(const QString& text, const QString& name, const char* kavroKind) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("kavroKind", QString::fromLatin1(kavroKind));
    return b;
}

}  // namespace

TEST(FocusMark, EveryButtonStyleShowsKeyboardFocusClearly) {
    theme::applyTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    const std::vector<std::pair<QString, std::function<QPushButton*(const QString&)>>> styles = {
        {QStringLiteral("filled"), [](const QString& n) { return makeFilledButton(QStringLiteral("Save changes"), n); }},
        {QStringLiteral("text"), [](const QString& n) { return makeTextButton(QStringLiteral("Cancel"), n); }},
        {QStringLiteral("outlined"), [](const QString& n) { return outlined(QStringLiteral("Manage sharing"), n); }},
        {QStringLiteral("bar action"), [](const QString& n) { return kind(QStringLiteral("Refresh"), n, "barAction"); }},
    };
    QWidget window;
    window.setObjectName(QStringLiteral("appRoot"));
    window.setAttribute(Qt::WA_StyledBackground, true);
    KeyboardFocusRing ring(&window);
    auto* grid = new QGridLayout(&window);
    grid->setSpacing(24);
    std::vector<std::pair<QPushButton*, QPushButton*>> pairs;
    for (size_t i = 0; i < styles.size(); ++i) {
        QPushButton* plain = styles[i].second(QStringLiteral("plain%1").arg(i));
        QPushButton* focused = styles[i].second(QStringLiteral("focused%1").arg(i));
        grid->addWidget(plain, static_cast<int>(i), 0);
        grid->addWidget(focused, static_cast<int>(i), 1);
        pairs.emplace_back(plain, focused);
    }
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    for (size_t i = 0; i < pairs.size(); ++i) {
        auto [plain, focused] = pairs[i];
        // Reached by Tab from the control before it.
        QWidget* before = focused->previousInFocusChain();
        before->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(focused->hasFocus()) << styles[i].first.toStdString();
        QCoreApplication::processEvents();
        const auto around = [&window](QWidget* w) { return window.grab(w->geometry().adjusted(-8, -8, 8, 8)).toImage(); };
        const int marked = markedPixels(around(plain), around(focused));
        const int outline = 2 * (focused->width() + focused->height());
        EXPECT_GE(marked, outline) << styles[i].first.toStdString() << ": " << marked << " clearly changed pixels";
    }
}
