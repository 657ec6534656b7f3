#pragma once

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillon {

class NetworkLink;

inline constexpr int kMaxAmtAllowedDevices = 32;

// The computers an AMT profile of this mediator may power on: trusted,
// unrevoked hosts of the list other than this device, in list order.
std::vector<Json> amtTargets(const std::vector<Json> &devices, const QString &own);
// The devices that may ask for it: every trusted, unrevoked device with a
// text id, then this device, each once.
QStringList amtAllowedDevices(const std::vector<Json> &devices, const QString &own);
// An HTTPS address with the explicit port 16993, the path "/wsman" and
// nothing else, and a fingerprint of 64 hex digits (both already trimmed).
bool validAmtAddress(const QString &address, const QString &fingerprint);

// The page on which the owner, at a mediator, stores the AMT access of
// another computer of the network. It shows no stored profile: every visit
// starts empty, and the password field is emptied after every save.
class LocalAMTSettings : public QWidget {
    Q_OBJECT
public:
    explicit LocalAMTSettings(NetworkLink &link, QWidget *parent = nullptr);

    // The link still shows the network and device the page was opened for.
    bool valid() const;
    bool saving() const { return _saving; }
    const std::optional<QString> &message() const { return _message; }
    const std::optional<QString> &target() const { return _target; }
    void setTarget(const QString &id);

    void save();

private:
    QString currentScope() const;
    void redraw();

    QPointer<NetworkLink> _link;
    QString _scope;
    std::optional<QString> _target;
    std::optional<QString> _message;
    bool _saving = false;

    QComboBox *_targets;
    QLineEdit *_address;
    QLineEdit *_fingerprint;
    QLineEdit *_user;
    QLineEdit *_password;
    QPushButton *_save;
    QLabel *_messageLine;
    QLabel *_invalid;
};

} // namespace quillon
