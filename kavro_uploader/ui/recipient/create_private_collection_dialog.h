#pragma once
// "Create private collection": asks a recipient for the name of a new
// collection in their Personal Space. Returns the trimmed name, or nothing
// when cancelled; a name of only spaces cannot be created.
#include <QString>

#include "kavro_uploader/ui/navigator.h"

class QLineEdit;
class QPushButton;

namespace kavro::ui {

class CreatePrivateCollectionDialog : public Route {
    Q_OBJECT
public:
    static constexpr int kMaximumLength = 160;

    explicit CreatePrivateCollectionDialog(QWidget* parent = nullptr);
    const QString& name() const { return name_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void submit();

    QString name_;  // the field's text, trimmed, after every change
    QLineEdit* field_ = nullptr;
    QPushButton* create_ = nullptr;
};

}  // namespace kavro::ui
