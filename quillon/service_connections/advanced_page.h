#pragma once

// The owner's in-depth work with one browser-signed mailbox, disk or
// calendar: the driver every step of the page goes through, and the page.

#include "service_connections/advanced_page_driver.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QDialog;
class QLabel;
class QListView;
class QPushButton;
class QVBoxLayout;
class QToolButton;

namespace quillon {

class AdvancedItemsModel;
class NetworkLink;

// The whole of a local file that the owner picked, read as a stream: 1 byte
// to 20 MiB, else refused with the owner's sentence.
QByteArray readPickedFile(const QString &path);

// One account's mailbox, disk or calendar read page by page through the
// driver. One action at a time; the stop control works beside it.
class AdvancedServicesPage : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;
    // Builds a dialog parented to the given widget; a chosen value is the
    // dialog's "result" property when it is accepted.
    using DialogBuilder = std::function<QDialog *(QWidget *parent)>;

    AdvancedServicesPage(AdvancedDriver driver, NetworkLink &link, QWidget *parent = nullptr);
    ~AdvancedServicesPage() override;

    const QString &resource() const { return _driver.resource; }
    bool busy() const { return _busy; }
    bool accountChanged() const { return _accountChanged; }
    bool stopping() const { return _stopping; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<QString> &status() const { return _status; }
    const std::optional<QString> &nextCursor() const { return _nextCursor; }
    const Json &lastScan() const { return _lastScan; }
    const std::vector<Json> &items() const { return _items; }
    const std::vector<Json> &collected() const { return _collected; }
    const QSet<QString> &selected() const { return _selected; }
    int openDialogs() const { return int(_dialogs.size()); }
    const std::optional<QString> &proposalId() const { return _proposalId; }
    const std::optional<QString> &artifactRef() const { return _artifactRef; }
    // The checked references in the order the owner checked them.
    QStringList selectedReferences() const;

    // Files cross in both directions up to this size; uploads go in pieces.
    static constexpr qsizetype kMaxFileBytes = 20'971'520;
    static constexpr qsizetype kUploadPiece = 32'768;
    static constexpr int kMaxAttachments = 5;

    // The runner every action goes through.
    QCoro::Task<> run(Action action);
    QCoro::Task<Json> send(QString command, Json args = Json::object());
    QCoro::Task<Json> read(QString action, Json args = Json::object());
    // Throws unless the page is shown and its account current.
    void ensure() const;
    // The chosen value of a modal dialog; none when dismissed or removed.
    QCoro::Task<std::optional<Json>> dialog(DialogBuilder builder);
    QCoro::Task<> stop();
    void changed();

    // Listing and traversal.
    QCoro::Task<> initialLoad();
    QCoro::Task<> scan(bool next);
    QCoro::Task<> openFolder();
    QCoro::Task<> shiftPeriod(QString direction);
    QCoro::Task<> checkPage();
    QCoro::Task<> scanAll();
    QCoro::Task<> allFolders();
    QCoro::Task<> messageText();
    QCoro::Task<> sorted();

    // Proposals: stored, previewed, and executed only on the owner's yes.
    QCoro::Task<> propose(QString operation, Json payload);
    QCoro::Task<> reviewPending();
    QCoro::Task<> checkLast();
    QCoro::Task<> discardLast();
    QCoro::Task<> move();
    QCoro::Task<> trash();
    QCoro::Task<std::optional<QString>> seriesScope();
    // The preview under `title` and, on the owner's yes, the confirmation
    // with the preview's digest: its reply, none when the owner declined.
    QCoro::Task<std::optional<Json>> confirmPreviewed(Json which, QString title);
    // The details of the one selected event.
    QCoro::Task<Json> selectedEventDetails();
    QCoro::Task<> attachmentList();
    QCoro::Task<> downloadSelected();
    QCoro::Task<> editEvent(bool create = false);

    // Files as verified artifacts of the browser host, and mail with them.
    QCoro::Task<QByteArray> bytes(QString artifactRef);
    QCoro::Task<> saveFile();
    QCoro::Task<> showText();
    // The committed artifact record; none when the owner picked nothing.
    QCoro::Task<std::optional<Json>> pickArtifact();
    QCoro::Task<> upload();
    QCoro::Task<> composeMail();

    // The line under the status lines once a page was loaded.
    // `seen`: the objects listed from this folder so far.
    static QString scanSummary(const Json &scan, std::size_t seen);

private:
    void start(Action action);
    void redraw();
    void rebuildBody();
    // The body without what the last redraw put in it, save the list.
    void clearBody();
    QPushButton *addButton(QWidget *row, const QString &name, const QString &text, bool enabled, Action action);
    // The buttons of the proposal and file parts, in their places.
    void addCreateEventButton();
    void addObjectButtons(QWidget *row);
    void addArtifactAndProposalButtons();
    void updateSelectionButtons();
    void showScan(Json reply, bool next);

    AdvancedDriver _driver;
    QPointer<NetworkLink> _link;
    bool _shown = true;

    bool _busy = false;
    bool _accountChanged = false;
    bool _stopping = false;
    bool _stopRequested = false;
    std::optional<QString> _error;
    std::optional<QString> _status;
    std::optional<QString> _nextCursor;
    Json _lastScan = Json::object();
    std::vector<Json> _items;
    std::vector<Json> _collected;
    QSet<QString> _selected;
    QStringList _checkOrder;
    std::optional<QString> _proposalId;
    std::optional<QString> _artifactRef;
    QList<QPointer<QDialog>> _dialogs;

    QToolButton *_stop = nullptr;
    // The body and the list of objects in it stay for the page's life.
    QWidget *_body = nullptr;
    AdvancedItemsModel *_itemsModel = nullptr;
    QListView *_itemsView = nullptr;
    QVBoxLayout *_column = nullptr;
};

} // namespace quillon
