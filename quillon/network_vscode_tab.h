#pragma once

#include <QPointer>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace quillon {

class NetworkLink;
class VscodeChats;

// The network page's chats tab: this computer's editor chats with the full
// catalog from the relay, and a refresh of the controller's list.
class NetworkVscodeTab : public QWidget {
    Q_OBJECT
public:
    explicit NetworkVscodeTab(NetworkLink &link, QWidget *parent = nullptr);
    VscodeChats *chats() const { return _chats; }

Q_SIGNALS:
    void pageRequested(QWidget *page);
    // A chat was continued: the owner lands in it.
    void continued();

private:
    void redraw();
    QString key() const;
    bool canContinue() const;

    NetworkLink &_link;
    QVBoxLayout *_column;
    QPointer<VscodeChats> _chats;
    QString _key;
    QPushButton *_refresh;
    bool _refreshing = false;
};

} // namespace quillon
