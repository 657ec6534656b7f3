#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;

namespace quillon {

class BrowserServices;
class NetworkLink;

// The owner's page of the accounts signed in inside the automated browser.
// For now it holds the way to the other connections: its "Другие
// подключения" button pushes, as a full page, what the builder makes.
class BrowserServicesPage : public QWidget {
    Q_OBJECT
public:
    // Makes the page of the other connections; the widget is its context.
    using Builder = std::function<QWidget *(QWidget *context)>;

    BrowserServicesPage(std::shared_ptr<BrowserServices> services, NetworkLink &link, Builder otherConnections,
                        QWidget *parent = nullptr);

    const std::shared_ptr<BrowserServices> &services() const { return _services; }
    NetworkLink &link() const { return _link; }
    bool busy() const { return _busy; }

Q_SIGNALS:
    void pageRequested(QWidget *page);

private:
    void redraw();
    void openOtherConnections();

    std::shared_ptr<BrowserServices> _services;
    NetworkLink &_link;
    Builder _otherConnections;
    bool _busy = false;
    QPushButton *_other = nullptr;
};

} // namespace quillon
