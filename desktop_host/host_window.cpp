/*
 * Computes where the window goes, loads the app logic into it and ties the method channels to the
 * objects that serve them. open() clears what an earlier opening left, places the window and
 * passes to onCreated(), which runs the library's entry and then registers the handlers. Closing,
 * reopening and destruction share onDestroyed(), which takes these down before the app's content.
 * The handlers hold bare pointers to the channel objects, so that order has to be kept.
 */
#include "host_window.h"

#include "app_entry.h"
#include "channels.h"
#include "desktop_channel.h"
#include "device_vault_channel.h"
#include "frame_placement.h"
#include "owner_runtime_channel.h"
#include "voice_channel.h"

#include "platform/voice_recorder.h"
#include "quillon/clock.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLibrary>
#include <QScreen>

#include <algorithm>
#include <cstdio>

namespace desktop_host {

namespace {

void diagnostic(const QString &text) { std::fprintf(stderr, "%s\n", text.toUtf8().constData()); }

} // namespace

// Size is cut before position, so the shifted rectangle always fits. Origin 10,10 with 1320x900 at
// scale 1 in an area of 1280x760 at 0,0 becomes 1280x760, and x = min(10, 0) and y = min(10, 0)
// bring it to 0,0. Without a work area the scaled values are used as they are.
QRect fitWindowGeometry(QPoint origin, QSize size, double scale, std::optional<QRect> workArea)
{
    int x = int(origin.x() * scale);
    int y = int(origin.y() * scale);
    int width = int(size.width() * scale);
    int height = int(size.height() * scale);
    if (workArea) {
        // Right and bottom are the first pixels past the area, as a work area gives them.
        const int left = workArea->left();
        const int top = workArea->top();
        const int right = workArea->left() + workArea->width();
        const int bottom = workArea->top() + workArea->height();
        width = std::min(width, right - left);
        height = std::min(height, bottom - top);
        x = std::min(x, right - width);
        y = std::min(y, bottom - height);
        x = std::max(x, left);
        y = std::max(y, top);
    }
    return QRect(x, y, width, height);
}

// Both halves get the rounded-down width and the right one is set against the right edge, so they
// never overlap: a width of 1921 gives 0 to 959 and 961 to 1920, with one column left free.
WindowPlace halfOfWorkArea(QRect workArea, double scale, bool right)
{
    const int half = workArea.width() / 2;
    const int left = workArea.left() + (right ? workArea.width() - half : 0);
    // Divided because open() multiplies by the scale again. Both steps cut fractions, so a pixel
    // can be lost: 683 at 1.25 becomes 546 and comes back as 682.
    return WindowPlace{QPoint(int(left / scale), int(workArea.top() / scale)),
                       QSize(int(half / scale), int(workArea.height() / scale))};
}

HostWindow::HostWindow(AppProject project, bool hidden, RecorderFactory recorder, QWidget *parent)
    : QMainWindow(parent), _project(std::move(project)), _hidden(hidden), _recorderFactory(std::move(recorder))
{
    // The factory is kept, not a recorder, because every successful opening makes a new one in
    // onCreated().
    if (!_recorderFactory) {
        _recorderFactory = [] {
            return std::unique_ptr<platform::VoiceRecorder>(new platform::ArecordVoiceRecorder(quillon::systemClock()));
        };
    }
}

HostWindow::~HostWindow()
{
    // onDestroyed() shuts the messenger down but keeps the object, so it is dropped separately
    // once the content is gone.
    onDestroyed();
    _messenger.reset();
}

bool HostWindow::open(const QString &title, QPoint origin, QSize size)
{
    onDestroyed();
    setWindowTitle(title);
    QScreen *screen = QGuiApplication::screenAt(origin);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Qt gives the DPI in its own device-independent pixels, so the ratio it
    // already applies to them is not applied a second time here.
    const double scale = screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
    const std::optional<QRect> work = screen ? std::optional(screen->availableGeometry()) : std::nullopt;
    // The old placement is a child of this window and would go on moving it beside the new one.
    delete _placement;
    // The constructor already creates the platform window and sets its geometry, so this has to
    // precede the show() in onCreated().
    _placement = new FramePlacement(this, fitWindowGeometry(origin, size, scale, work));
    return onCreated();
}

// A false return leaves the messenger, and after a failed entry the content too, for the next
// onDestroyed() to clear.
bool HostWindow::onCreated()
{
    _messenger = std::make_unique<Messenger>();
    auto *content = new QWidget;
    content->resize(size());
    _content = content;
    _library = std::make_unique<QLibrary>(_project.library);
    // Null covers both a library that did not load and one without the entry name; errorString()
    // tells them apart.
    auto entry = reinterpret_cast<AppEntry>(_library->resolve(kAppEntryName));
    if (!entry) {
        diagnostic(QStringLiteral("Не удалось загрузить ") + _project.library + QStringLiteral(": ")
                   + _library->errorString());
        // Not yet the central widget, so nothing else owns it; the QPointer in _content turns null
        // by itself.
        delete content;
        return false;
    }
    setCentralWidget(content);
    // The entry gets a pointer to this copy, so _project keeps its own list for a later open().
    QStringList arguments = _project.arguments;
    if (entry(_messenger.get(), content, &arguments) != 0) {
        diagnostic(QStringLiteral("Логика приложения не запустилась"));
        return false;
    }

    _voice = std::make_unique<VoiceChannel>(_recorderFactory());
    _messenger->setMethodHandler(QString::fromLatin1(kVoiceChannel),
                                 [voice = _voice.get()](const MethodCall &call, Reply reply) { voice->handle(call, reply); });
    _desktop = std::make_unique<DesktopChannel>(this, createSystemDesktopShell());
    _messenger->setMethodHandler(QString::fromLatin1(kDesktopChannel), [desktop = _desktop.get()](
                                                                           const MethodCall &call, Reply reply) {
        desktop->handle(call, reply);
    });
    _vault = std::make_unique<DeviceVaultChannel>();
    _messenger->setMethodHandler(QString::fromLatin1(kDeviceVaultChannel),
                                 [vault = _vault.get()](const MethodCall &call, Reply reply) { vault->handle(call, reply); });
    _ownerRuntime = std::make_unique<OwnerRuntimeChannel>();
    _messenger->setMethodHandler(QString::fromLatin1(kOwnerRuntimeChannel), [owner = _ownerRuntime.get()](
                                                                                const MethodCall &call, Reply reply) {
        owner->handle(call, reply);
    });

    if (!_hidden)
        show();
    content->update();
    return true;
}

// Can run twice for one window, at closing and again in the destructor. The channel pointers and
// _content are null by then, while the messenger remains and gets its calls again.
void HostWindow::onDestroyed()
{
    if (_voice)
        _voice->reset();
    if (_messenger) {
        _messenger->removeMethodHandler(QString::fromLatin1(kVoiceChannel));
        _messenger->removeMethodHandler(QString::fromLatin1(kDesktopChannel));
        _messenger->removeMethodHandler(QString::fromLatin1(kDeviceVaultChannel));
        _messenger->removeMethodHandler(QString::fromLatin1(kOwnerRuntimeChannel));
    }
    _voice.reset();
    _desktop.reset();
    _vault.reset();
    _ownerRuntime.reset();
    // The app's view goes last; no call reaches a channel after this.
    if (_messenger)
        _messenger->shutdown();
    if (_content)
        delete _content.data();
}

void HostWindow::closeEvent(QCloseEvent *event)
{
    // The base class decides first: an ignored close leaves the channels and the content working.
    QMainWindow::closeEvent(event);
    if (!event->isAccepted())
        return;
    onDestroyed();
    if (_quitOnClose)
        QCoreApplication::quit();
}

} // namespace desktop_host
