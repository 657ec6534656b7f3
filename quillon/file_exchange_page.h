#pragma once

#include "json_types.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace quillon {

class NetworkLink;

// Task description files travel through the shared list but are never shown.
bool hiddenSharedEntry(const Json &record);
// "Готов к получению", "Получатель подтвердил сохранение" or "Загрузка не завершена".
QString sharedEntryState(const Json &record);
bool sharedEntrySavable(const Json &record);
// The items of a shared-list reply: a list, or an object's "items"; absent counts as empty.
std::vector<Json> sharedEntries(const Json &reply);
// The folder of a saved entry inside the profile, or none when the id from
// the relay is not a transfer id.
std::optional<QString> savedEntryFolder(const QString &profile, const QString &id);
// The line under the progress bar.
QString transferProgressText(qint64 received, qint64 total);
// base|network|device|signed in|trusted of the link.
QString fileExchangeScope(const NetworkLink &link);

// The network's shared files: one list for every device of the owner, with
// adding, saving, opening and deleting.
class FileExchangePage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefreshMs = 5'000;

    // The chosen file as {"path", "name"}, or none when the owner cancels.
    using Chooser = std::function<QCoro::Task<std::optional<Json>>()>;

    FileExchangePage(NetworkLink &link, QString hostId, bool addingAllowed, QWidget *parent = nullptr);

    void setAddingAllowed(bool allowed);
    void setChooser(Chooser chooser) { _chooser = std::move(chooser); }
    // Test seam: opening a folder in the file manager.
    void setFolderOpener(std::function<QCoro::Task<>(QString)> opener) { _opener = std::move(opener); }

    void refresh();
    void progress(qint64 received, qint64 total);

    bool refreshing() const { return _refreshing; }
    bool busy() const { return _busy; }
    const std::optional<QString> &message() const { return _message; }
    const std::vector<Json> &items() const { return _items; }
    QTimer *refreshTimer() const { return _timer; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> reload();
    void act(std::function<QCoro::Task<std::optional<QString>>()> action);
    void linkChanged();
    void redraw();
    QCoro::Task<std::optional<QString>> add();
    QCoro::Task<std::optional<QString>> save(Json record);
    QCoro::Task<std::optional<QString>> openFolder(QString id);
    QCoro::Task<std::optional<QString>> remove(QString id);

    NetworkLink &_link;
    QString _hostId;
    bool _addingAllowed;
    bool _refreshing = false;
    bool _busy = false;
    qint64 _received = 0;
    qint64 _total = 0;
    std::optional<QString> _message;
    std::vector<Json> _items;
    QString _scope;
    Chooser _chooser;
    std::function<QCoro::Task<>(QString)> _opener;
    QTimer *_timer;

    QLabel *_addHint;
    QPushButton *_add;
    QPushButton *_reload;
    QProgressBar *_bar;
    QLabel *_barText;
    QLabel *_messageLine;
    QLabel *_empty;
    QVBoxLayout *_cards;
    QPointer<QWidget> _list;
};

} // namespace quillon
