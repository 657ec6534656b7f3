#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLibrary;

namespace platform {
class VoiceRecorder;
}

namespace desktop_host {

class Messenger;
class DesktopChannel;
class DeviceVaultChannel;
class FramePlacement;
class OwnerRuntimeChannel;
class VoiceChannel;

// What the window starts the app logic from.
struct AppProject {
    QString library;         // data/app.so of the program folder
    QStringList arguments;   // the entry arguments
};

// Origin and size in logical pixels scaled to the monitor and fitted into
// its work area (when it is known): the window's outer rectangle, frame
// included.
QRect fitWindowGeometry(QPoint origin, QSize size, double scale, std::optional<QRect> workArea);

// A window's origin and size in logical pixels, as open() takes them.
struct WindowPlace {
    QPoint origin;
    QSize size;
};

// The left or right half of a work area given in the toolkit's pixels at
// `scale`: the trial shows a studio and a console side by side so.
WindowPlace halfOfWorkArea(QRect workArea, double scale, bool right);

// The program's one top-level window: it loads the app logic into its
// content, registers the method channels the app calls, and on its end
// resets the recorder, releases the channels and then the app's view.
class HostWindow : public QMainWindow {
    Q_OBJECT
public:
    using RecorderFactory = std::function<std::unique_ptr<platform::VoiceRecorder>()>;

    HostWindow(AppProject project, bool hidden, RecorderFactory recorder = {}, QWidget *parent = nullptr);
    ~HostWindow() override;

    // False when the app logic cannot be loaded or started.
    bool open(const QString &title, QPoint origin, QSize size);
    void setQuitOnClose(bool quit) { _quitOnClose = quit; }
    bool isHiddenWindow() const { return _hidden; }

    Messenger *messenger() const { return _messenger.get(); }
    QWidget *content() const { return _content; }
    VoiceChannel *voiceChannel() const { return _voice.get(); }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool onCreated();
    void onDestroyed();

    AppProject _project;
    bool _hidden;
    RecorderFactory _recorderFactory;
    bool _quitOnClose = false;
    QPointer<FramePlacement> _placement;
    std::unique_ptr<QLibrary> _library;
    std::unique_ptr<Messenger> _messenger;
    QPointer<QWidget> _content;
    std::unique_ptr<VoiceChannel> _voice;
    std::unique_ptr<DesktopChannel> _desktop;
    std::unique_ptr<DeviceVaultChannel> _vault;
    std::unique_ptr<OwnerRuntimeChannel> _ownerRuntime;
};

} // namespace desktop_host
