#pragma once
// The selected collection's header on the collections page: its name, the
// shoot details as chips, the toolbar (edit, share, file manager) and the
// banner for an upload or a notice. Built from the workspace screen's state
// on every rebuild of the page.
#include <QString>
#include <QWidget>
#include <vector>

#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/workspace_models.h"

class QVBoxLayout;

namespace kavro::ui {

class UploaderWorkspaceScreen;

// One detail chip: a small icon and one line of text.
struct _DetailChip {
    CollectionGlyph icon;
    QString text;
    bool operator==(const _DetailChip&) const = default;
};

// The chips of `project`, in their order; empty when the collection has no
// details at all. `sharingLimit` is the workspace's (1 without one).
std::vector<_DetailChip> _projectDetailChips(const UploaderProject& project, std::int64_t sharingLimit);

// A small accent icon and one line of text in a rounded pill.
QWidget* _projectDetailChip(CollectionGlyph icon, const QString& text);

class CollectionHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideHeader = 680;
    static constexpr int kDetailsMinimum = 240;

    CollectionHeader(UploaderWorkspaceScreen* screen, const UploaderProject& project, QWidget* parent = nullptr);
    // The toolbar sits beside the details.
    bool toolbarBeside() const { return beside_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(int width);

    QWidget* details_;
    QWidget* toolbar_;
    QVBoxLayout* top_;
    bool beside_ = false;
    bool placed_ = false;
};

// The toolbar of `project`: three outlined buttons and, once the collection
// is shared, the count line below them.
QWidget* _collectionToolbar(UploaderWorkspaceScreen* screen, const UploaderProject& project);

}  // namespace kavro::ui
