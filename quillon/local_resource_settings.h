#pragma once

#include <QFrame>

#include <memory>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillon {

class DeviceResources;
class LocalResourceAccess;

// The card "Доступ к этому компьютеру": voice messages and the folders
// other devices may browse. Rules in LocalResourceAccess; this only draws.
// Reads the settings when it is first shown.
class LocalResourceSettings : public QFrame {
    Q_OBJECT
public:
    explicit LocalResourceSettings(DeviceResources &resources, QWidget *parent = nullptr);
    // Tests give the access object its folder chooser.
    explicit LocalResourceSettings(std::unique_ptr<LocalResourceAccess> access, QWidget *parent = nullptr);
    ~LocalResourceSettings() override;

    LocalResourceAccess &access() const { return *_access; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void redraw();

    std::unique_ptr<LocalResourceAccess> _access;
    bool _read = false;
    QProgressBar *_progress;
    QCheckBox *_voice;
    QVBoxLayout *_roots;
    QPushButton *_allow;
    QLabel *_error;
};

} // namespace quillon
