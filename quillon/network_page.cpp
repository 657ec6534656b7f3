#include "network.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillon {

NetworkPage::NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, QWidget *parent)
    : QWidget(parent), _link(link), _consoleOwn(consoleOwn), _initialSection(initialSection)
{
    setObjectName(QStringLiteral("networkPage"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(consoleOwn ? QStringLiteral("pellicor") : QStringLiteral("Моя сеть"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

void NetworkPage::dispose() {}

} // namespace quillon
