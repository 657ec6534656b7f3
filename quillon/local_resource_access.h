#pragma once

#include "json_types.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

class DeviceResources;

// What the card "Доступ к этому компьютеру" does: the reception of voice
// messages and the folders other devices may browse, one change at a time.
// Every change re-reads the stored settings and touches only the key the
// owner changed, so the power and wake keys (or anything another screen
// wrote since the card's last reading) keep their values.
class LocalResourceAccess : public QObject {
    Q_OBJECT
public:
    static constexpr char kResourcesChannel[] = "pellicor_pult/resources";

    // The folder the owner picked on the host, or none when cancelled.
    using ChooseFolder = std::function<QCoro::Task<std::optional<QString>>()>;
    // "chooseFolder" on the resources channel (no handler in the desktop host).
    static ChooseFolder hostChooseFolder();

    explicit LocalResourceAccess(DeviceResources &resources, ChooseFolder choose = hostChooseFolder(),
                                 QObject *parent = nullptr);
    ~LocalResourceAccess() override;

    void refresh();
    void setVoiceMessages(bool enabled);
    void closeRoot(const Json &entry);
    void allowFolder();
    // The card goes: nothing is shown any more.
    void close() { _closed = true; }

    const Json &settings() const { return _settings; }
    bool voiceMessages() const;
    Json roots() const;
    const std::optional<QString> &error() const { return _error; }
    bool busy() const { return _busy; }

Q_SIGNALS:
    void changed();

private:
    using Action = std::function<QCoro::Task<>()>;
    void change(Action action);
    static QCoro::Task<> changeRun(QPointer<LocalResourceAccess> self, Action action);

    QPointer<DeviceResources> _resources;
    ChooseFolder _choose;
    Json _settings;
    std::optional<QString> _error;
    bool _busy = false;
    bool _closed = false;
};

} // namespace quillon
