/*
 * Lets the user pick a shoot date from a calendar dialog and hands it back to the awaiting caller.
 * pickShootDate works out a start date, pushes a ShootDatePicker and suspends until it finishes
 * with a date or with nothing. Dates are brought into the allowed range on the way in and again on
 * the way out.
 */
#include "kavro_uploader/ui/collections/shoot_date_picker.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextCharFormat>
#include <QVBoxLayout>
#include <algorithm>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

QDate pickerStartDate(const std::optional<QDate>& set, const QDate& today) {
    // An invalid date counts as unset. It sorts before every valid one, so the clamp alone would
    // open the calendar on 1 January 2000 instead of today. A valid date from 1998 does open
    // there.
    const QDate start = set && set->isValid() ? *set : today;
    return std::clamp(start, kFirstShootDate, kLastShootDate);
}

// Expects initial to lie within the range already; pickShootDate passes it through pickerStartDate
// first.
ShootDatePicker::ShootDatePicker(const QDate& initial, QWidget* parent) : Route(Route::Kind::Dialog, parent) {
    setObjectName(QStringLiteral("shootDatePicker"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 16);
    column->setSpacing(14);
    column->addWidget(makeLabel(QStringLiteral("Shoot date"), QStringLiteral("shootDatePickerTitle"), QStringLiteral("heading")));
    calendar_ = new QCalendarWidget(this);
    calendar_->setObjectName(QStringLiteral("shootDateCalendar"));
    calendar_->setDateRange(kFirstShootDate, kLastShootDate);
    calendar_->setSelectedDate(initial);
    calendar_->setGridVisible(false);
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setMinimumSize(340, 260);
    // Weekends read like the other days: the default red is too faint on
    // the dark card.
    QTextCharFormat weekend = calendar_->weekdayTextFormat(Qt::Saturday);
    weekend.setForeground(theme::scheme().onSurface);
    // Both days get the format taken from Saturday, so they look alike.
    for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday}) calendar_->setWeekdayTextFormat(day, weekend);
    column->addWidget(calendar_);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("shootDatePickerCancel"));
    QPushButton* ok = makeFilledButton(QStringLiteral("OK"), QStringLiteral("shootDatePickerOk"));
    ok->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
    actions->addWidget(cancel);
    actions->addWidget(ok);
    column->addLayout(actions);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(ok, &QPushButton::clicked, this, [this] { finish(calendar_->selectedDate()); });
    // A double click or Enter on a day answers at once, without the OK button.
    connect(calendar_, &QCalendarWidget::activated, this, [this](QDate date) { finish(date); });
}

// set is taken by value, so the coroutine holds its own copy.
QCoro::Task<std::optional<QDate>> pickShootDate(QWidget* from, std::optional<QDate> set) {
    Navigator* navigator = Navigator::of(from);
    if (!navigator) co_return std::nullopt;
    auto* picker = new ShootDatePicker(pickerStartDate(set, QDate::currentDate()));
    const std::optional<QDate> picked = co_await navigator->pushFor<QDate>(picker);
    // Validity has to be checked before the clamp below, which would turn an invalid date into 1
    // January 2000 and report it as picked.
    if (!picked || !picked->isValid()) co_return std::nullopt;
    co_return std::clamp(*picked, kFirstShootDate, kLastShootDate);
}

}  // namespace kavro::ui
