#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QVBoxLayout;

namespace quillon {

class DesktopRecorder;
class DeviceResources;
class LocalResourceSettings;
class NetworkLink;

// Folders and voice messages are granted only on a confirmed executing
// computer, never by a console to itself.
bool localAccessOffered(bool trusted, bool controlOnly);

// "Разрешения этого компьютера": what other devices may reach here, and the
// microphone check whose text stays in its field on this page.
class LocalDeviceAccessPage : public QWidget {
    Q_OBJECT
public:
    explicit LocalDeviceAccessPage(NetworkLink &link, QWidget *parent = nullptr);
    ~LocalDeviceAccessPage() override;

    // "Текст проверки микрофона", the text the voice input button fills.
    QPlainTextEdit *checkField() const { return _checkField; }
    // Puts the voice input button (bound to checkField()) in its place.
    void setVoiceButton(QWidget *button);
    // Opens the system's microphone settings through the host.
    void soundSettings();
    const std::optional<QString> &error() const { return _error; }
    // Draws the page again, deciding afresh whether the access card is offered.
    void redraw();

private:
    static QCoro::Task<> soundSettingsRun(QPointer<LocalDeviceAccessPage> self, std::shared_ptr<DesktopRecorder> recorder);

    QPointer<NetworkLink> _link;
    std::unique_ptr<DeviceResources> _resources;
    std::shared_ptr<DesktopRecorder> _recorder;
    std::optional<QString> _error;
    QLabel *_notice;
    QVBoxLayout *_accessSlot;
    LocalResourceSettings *_settings = nullptr;
    QVBoxLayout *_buttonSlot;
    QPlainTextEdit *_checkField;
    QLabel *_errorLine;
};

} // namespace quillon
