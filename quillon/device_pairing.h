#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {

class NetworkLink;

// "Защищённое подключение пульта": hands a pairing link from a confirmed
// computer to the network link and shows how far its pairing runtime got.
class DevicePairingCard : public QWidget {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<>()>;
    // Asks the owner for a pairing link: the trimmed text, or none.
    using AskLink = std::function<QCoro::Task<std::optional<QString>>()>;

    static const QString kCancelled;
    static const QString kReadSignedIn;
    static const QString kReadSignedOut;

    // askLink empty: the card's own dialog.
    explicit DevicePairingCard(NetworkLink &link, AskLink askLink = {}, QWidget *parent = nullptr);
    ~DevicePairingCard() override;

    bool busy() const { return _busy; }
    const std::optional<QString> &statusText() const { return _status; }

    QCoro::Task<> run(Operation operation);
    QCoro::Task<> paste();
    QCoro::Task<> receive(QString text);
    QCoro::Task<> check();
    QCoro::Task<> cancel();
    void pairingChanged();

    // The dialog of "Вставить ссылку".
    static QCoro::Task<std::optional<QString>> askPairingLink(QWidget *parent);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QPointer<NetworkLink> _link;
    AskLink _askLink;
    bool _busy = false;
    std::optional<QString> _status;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QPushButton *_paste = nullptr;
    QPushButton *_check = nullptr;
    QPushButton *_cancel = nullptr;
    QLabel *_runtimeMessage = nullptr;
    QLabel *_statusLine = nullptr;
    QProgressBar *_progress = nullptr;
};

} // namespace quillon
