#pragma once

#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace quillon {

// How this computer is used: assistant (profile "studio") or console of the
// owner's network (profile "control").
struct DesktopStartupChoice {
    bool control = false;
    bool activationComplete = false;
    bool fullAccess = false;
    bool nativeBootstrapRequired = false;

    bool operator==(const DesktopStartupChoice &) const = default;
};

// The start-up choice in "<data>/desktop-startup.json".
class DesktopStartupStore {
public:
    explicit DesktopStartupStore(const QString &dataFolder) : _dataFolder(dataFolder) {}
    const QString &dataFolder() const { return _dataFolder; }

    // The stored choice, one inferred from existing profiles, or none.
    QCoro::Task<std::optional<DesktopStartupChoice>> read() const;
    QCoro::Task<> save(DesktopStartupChoice choice) const;
    // First write of the profile's desktop-input.json; an existing one is kept.
    QCoro::Task<> initializePermissions(QString profileFolder, DesktopStartupChoice choice) const;

    QString path() const { return _dataFolder + QStringLiteral("/desktop-startup.json"); }

private:
    QString _dataFolder;
};

// The first-run wizard. onChoice is start-up's callback; while it fails the
// wizard stays on screen with its error.
class DesktopFirstRun : public QWidget {
    Q_OBJECT
public:
    using ChoiceCallback = std::function<QCoro::Task<>(DesktopStartupChoice)>;

    explicit DesktopFirstRun(ChoiceCallback onChoice, QWidget *parent = nullptr);

    // The main button: the chosen use and the full-access box become the
    // choice handed to start-up.
    QCoro::Task<> submit(bool console, bool fullAccess);
    bool busy() const { return _busy; }
    const std::optional<QString> &errorText() const { return _error; }
    void dispose() { _disposed = true; }

    static const QString kSaveFailed;

private:
    ChoiceCallback _onChoice;
    bool _busy = false;
    bool _disposed = false;
    std::optional<QString> _error;
};

} // namespace quillon
