/*
 * Builds a centred card with two labels and fills them from the account, both at construction and
 * whenever setAccount is called later.
 */
#include "kavro_uploader/ui/workspace_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

WorkspacePlaceholder::WorkspacePlaceholder(std::shared_ptr<CreatorBackend> backend, DesktopAccount account,
                                           QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), account_(std::move(account)) {
    setObjectName(QStringLiteral("workspacePlaceholder"));
    setProperty("kavroPage", true);
    // A QWidget subclass doesn't paint a style sheet background by itself; this attribute makes it
    // do so.
    setAttribute(Qt::WA_StyledBackground, true);
    QVBoxLayout* card = makeCenteredCard(this, 540, QStringLiteral("workspacePlaceholderCard"));
    label_ = makeLabel({}, QStringLiteral("accountLabel"), QStringLiteral("title"));
    label_->setAlignment(Qt::AlignCenter);
    card->addWidget(label_);
    identifier_ = makeLabel({}, QStringLiteral("accountIdentifier"), QStringLiteral("secondary"));
    identifier_->setAlignment(Qt::AlignCenter);
    card->addWidget(identifier_);
    // The labels were created empty, and setAccount writes through both pointers, so this must
    // come after both are made.
    setAccount(account_);
}

void WorkspacePlaceholder::setAccount(const DesktopAccount& account) {
    account_ = account;
    label_->setText(account.label());
    identifier_->setText(account.identifier());
}

}  // namespace kavro::ui
