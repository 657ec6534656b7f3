#pragma once

#include "network.h"

#include <QWidget>

namespace quillon {

class NetworkPageView;

// The network and settings page; in the console form the console's own page.
class NetworkPage : public QWidget {
    Q_OBJECT
public:
    NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, QWidget *parent = nullptr);
    NetworkLink &link() const { return _link; }
    bool consoleOwn() const { return _consoleOwn; }
    int initialSection() const { return _initialSection; }
    void dispose();

Q_SIGNALS:
    // A settings entry asks its host to push a full page on the navigation stack.
    void pageRequested(QWidget *page);
    // The owner continued a chat from the page: its host closes the page.
    void closeRequested();

private:
    NetworkLink &_link;
    bool _consoleOwn;
    int _initialSection;

    // ==== The frame, the settings list and the page's actions
    // (network_page_view.cpp) ====
public:
    // The shared-conversation view's form: onShowLocal returns the window
    // to its own local chats.
    NetworkPage(NetworkLink &link, bool consoleOwn, int initialSection, std::function<void()> onShowLocal,
                QWidget *parent = nullptr);
    NetworkPageView *view() const { return _view; }

private:
    NetworkPageView *_view = nullptr;
};

} // namespace quillon
