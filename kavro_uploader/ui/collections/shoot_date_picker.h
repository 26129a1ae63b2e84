#pragma once
// The shoot date picker: a calendar from 1 January 2000 to 1 January 2100
// in a dialog of its own, awaited like every other dialog.
#include <QDate>
#include <QCoroTask>
#include <optional>

#include "kavro_uploader/ui/navigator.h"

class QCalendarWidget;

namespace kavro::ui {

inline const QDate kFirstShootDate(2000, 1, 1);
inline const QDate kLastShootDate(2100, 1, 1);

// The date the picker opens on: the set date, or `today` when none is set,
// brought inside the picker's range (a stored date may lie outside it).
QDate pickerStartDate(const std::optional<QDate>& set, const QDate& today);

class ShootDatePicker : public Route {
    Q_OBJECT
public:
    explicit ShootDatePicker(const QDate& initial, QWidget* parent = nullptr);
    QCalendarWidget* calendar() const { return calendar_; }

private:
    QCalendarWidget* calendar_;
};

// The picked date, or none when the picker was cancelled or dismissed.
QCoro::Task<std::optional<QDate>> pickShootDate(QWidget* from, std::optional<QDate> set);

}  // namespace kavro::ui
