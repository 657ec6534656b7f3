#pragma once

// The page "Общая память чатов": the network memory's saved chats and, for
// each, whether it takes part in the shared chat memory. It owns its
// controller: loads it on opening and disposes it on closing.

#include "json_types.h"

#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace quillon {

class SharedMemoryController;

// The line below a chat's title by its sharing mode.
QString sharingModeText(const QString &mode);
// Whether a chat's switch may be moved.
bool sharingSwitchEnabled(const QString &mode, bool busy, bool readOnly, bool unconfirmed);

class SharedMemoryPage : public QWidget {
    Q_OBJECT
public:
    explicit SharedMemoryPage(std::unique_ptr<SharedMemoryController> controller, QWidget *parent = nullptr);
    ~SharedMemoryPage() override;

    SharedMemoryController &controller() const { return *_controller; }
    void changed();

private:
    void build();
    void drawChats();

    std::unique_ptr<SharedMemoryController> _controller;
    bool _disposed = false;
    bool _drawn = false;
    Json _chatsShown;

    QToolButton *_reload = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_error = nullptr;
    QLabel *_readOnly = nullptr;
    QLabel *_empty = nullptr;
    QVBoxLayout *_chats = nullptr;
};

} // namespace quillon
