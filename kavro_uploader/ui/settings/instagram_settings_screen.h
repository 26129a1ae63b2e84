#pragma once
// "Instagram publishing": the caption, mentions, credits and hashtags that
// are copied for the recipient when a delivered image is shared to
// Instagram, whether such shares carry the watermark, and a live preview of
// the copied text. Closes with true after a successful save.
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/settings/settings_page_parts.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QPlainTextEdit;

namespace kavro::ui {

class LimitedTextField;

struct _InstagramSettingsScreenState {
    bool _watermarkEnabled = false;
    bool saving = false;
    std::optional<QString> error;
};

class InstagramSettingsScreen : public Route {
    Q_OBJECT
public:
    InstagramSettingsScreen(std::shared_ptr<CreatorBackend> backend, UploaderInstagramSettings settings,
                            QWidget* parent = nullptr);

    const _InstagramSettingsScreenState& state() const { return state_; }
    // The clipboard text: caption, mentions, credits and hashtags, each
    // trimmed, the empty ones left out, joined by one blank line.
    static QString _preview(const QString& caption, const QString& mentions, const QString& credits,
                            const QString& hashtags);

    QCoro::Task<void> _save();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildForm();
    QWidget* buildPreviewCard();
    void _refreshPreview();
    void render();

    std::shared_ptr<CreatorBackend> backend_;
    _InstagramSettingsScreenState state_;
    SettingsPageBar bar_;
    QBoxLayout* columns_ = nullptr;
    LimitedTextField* _caption = nullptr;
    LimitedTextField* _hashtags = nullptr;
    LimitedTextField* _mentions = nullptr;
    LimitedTextField* _credits = nullptr;
    QCheckBox* watermark_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* previewText_ = nullptr;
    QLabel* previewEmpty_ = nullptr;
    QLabel* watermarkLine_ = nullptr;
    UploaderInstagramSettings settings_;
};

// A multi-line text field under a label that refuses input past
// `maxLength` characters and shows a counter under it.
class LimitedTextField : public QWidget {
    Q_OBJECT
public:
    LimitedTextField(const QString& label, const QString& hint, int visibleLines, int maxLength,
                     const QString& objectName, QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);
    QPlainTextEdit* editor() const { return editor_; }
    int maxLength() const { return maxLength_; }

signals:
    void textChanged();

private:
    QPlainTextEdit* editor_;
    QLabel* counter_;
    int maxLength_;
};

// Pushes the editor above `from`; true when it saved (the caller reloads).
QCoro::Task<bool> openInstagramSettings(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                        UploaderInstagramSettings settings);

}  // namespace kavro::ui
