#pragma once

#include "channels.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QWidget;

namespace desktop_host {

inline constexpr char kDesktopChannel[] = "zelvora/desktop";

// What a dialog came back with.
struct DialogOutcome {
    // Unavailable: the dialog could not be made; Failed: its choice cannot be read.
    enum class Kind { Chosen, Cancelled, Failed, Unavailable };
    Kind kind = Kind::Failed;
    QString path;
};

// The system services behind the desktop channel: file dialogs and opening
// an address or folder with the desktop's handler.
class DesktopShell {
public:
    virtual ~DesktopShell();
    virtual DialogOutcome chooseFile(QWidget *owner, const QString &title, bool folder) = 0;
    virtual DialogOutcome chooseSaveDestination(QWidget *owner, const QString &title, const QString &name) = 0;
    virtual bool open(const QUrl &target) = 0;
};

// QFileDialog and QDesktopServices.
std::unique_ptr<DesktopShell> createSystemDesktopShell();

// "zelvora/desktop": dialogs owned by the main window, and opening of https
// and loopback addresses and of existing folders.
class DesktopChannel {
public:
    DesktopChannel(QWidget *owner, std::unique_ptr<DesktopShell> shell);
    ~DesktopChannel();

    void handle(const MethodCall &call, const Reply &reply);

    // The host's check of a document name for the save dialog.
    static bool isAcceptableDocumentName(const ChannelValue &argument);

private:
    void chooseDocumentDestination(const MethodCall &call, const Reply &reply);
    void choose(bool folder, const Reply &reply);
    void open(const MethodCall &call, bool directory, const Reply &reply);

    QPointer<QWidget> _owner;
    std::unique_ptr<DesktopShell> _shell;
};

} // namespace desktop_host
