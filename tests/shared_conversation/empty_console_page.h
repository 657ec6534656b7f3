#pragma once

// The console page in the shared view asks the relay for the current
// conversation on its own once it is shown; tests that count the view's own
// asks leave that page empty.

#include "network_page_screens.h"
#include "network_page_view.h"

#include <QWidget>

inline void leaveConsolePageEmpty()
{
    quillon::useNetworkPageParts();
    quillon::NetworkPageView::useSlotContent(QStringLiteral("phoneControlsSlot"),
                                             [](quillon::NetworkLink &) -> QWidget * { return new QWidget; });
}
