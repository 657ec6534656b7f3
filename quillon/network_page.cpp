#include "network_page.h"

#include "network_page_screens.h"
#include "network_page_view.h"

#include <QVBoxLayout>

namespace quillon {

NetworkPage::NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, QWidget *parent)
    : NetworkPage(link, consoleOwn, initialSection, {}, parent)
{
}

NetworkPage::NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, std::function<void()> onShowLocal,
                         QWidget *parent)
    : QWidget(parent), _link(link), _consoleOwn(consoleOwn), _initialSection(initialSection)
{
    useNetworkPageParts();
    setObjectName(QStringLiteral("networkPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _view = new NetworkPageView(*this, link, consoleOwn, initialSection, std::move(onShowLocal));
    _view->setParent(this);
    layout->addWidget(_view);
    connect(_view, &NetworkPageView::pageRequested, this, &NetworkPage::pageRequested);
    connect(_view, &NetworkPageView::closeRequested, this, &NetworkPage::closeRequested);
}

void NetworkPage::dispose()
{
    if (_view)
        _view->dispose();
}

} // namespace quillon
