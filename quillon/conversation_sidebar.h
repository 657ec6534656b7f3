#pragma once

#include "json_types.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QScrollArea;

namespace quillon {

struct ConversationSidebarActions {
    // Opens the row's chat; true when it was opened.
    std::function<QCoro::Task<bool>(Json row)> open;
    std::function<QCoro::Task<>()> refresh;
    // Opens the full correspondence of an editor chat; true as for open.
    std::function<QCoro::Task<bool>(Json row)> read;
    // After an open or read that answered true.
    std::function<void()> afterOpen;
};

// The chat list: search, refresh, selection and the editor chats' history.
class ConversationSidebar : public QWidget {
    Q_OBJECT
public:
    ConversationSidebar(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                        ConversationSidebarActions actions, QWidget *parent = nullptr);
    ~ConversationSidebar() override;

    // `blockedNote` says why switching is not allowed; empty, the general
    // note that a task or a connection is awaited.
    void setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool switchingAllowed,
                 const QString &blockedNote = {});
    QString noteText() const;

    // The rows the search lets through, in order.
    std::vector<Json> shownRows() const;
    bool busy() const { return _busy; }
    std::optional<QString> errorText() const { return _error; }
    const std::optional<Json> &conflictRow() const { return _conflict; }
    // Row widgets made since the list was created.
    int rowsMade() const { return _rowsMade; }

    QCoro::Task<> openRow(Json row);
    QCoro::Task<> readRow(Json row);
    QCoro::Task<> refreshList();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // One row as drawn; kept while its row and state stay the same.
    struct DrawnRow {
        Json row;
        bool selected = false;
        bool enabled = true;
        QWidget *widget = nullptr;
    };

    QCoro::Task<> run(std::function<QCoro::Task<bool>()> action, bool reading, std::optional<Json> conflictCandidate);
    void redraw();
    // True when any row is shown.
    bool redrawRows();
    // The rows the search lets through: the held rows themselves without a
    // search (no copy of them all), else `found`, filled with them.
    const std::vector<Json> &rowsThrough(std::vector<Json> &found) const;
    QWidget *makeRow(const Json &row, bool selected);

    std::vector<Json> _rows;
    std::optional<QString> _selectedId;
    bool _switchingAllowed;
    QString _blockedNote;
    ConversationSidebarActions _actions;
    QString _search;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<Json> _conflict;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::vector<DrawnRow> _drawn;
    int _rowsMade = 0;
    // A long list is made in steps: the rows that fill the list's height
    // when it gets one, the next ones after the list has been painted, so
    // the first frame waits for no row out of sight.
    static constexpr int kRowsPerStep = 40;
    void fillHeight();
    std::size_t _rowLimit = 0;
    bool _moreRows = false;
    bool _growing = false;
    // The colours the drawn rows show; a restyle that keeps them keeps the
    // rows, one that changes them recolours the rows in place.
    struct RowColors {
        QRgb ink = 0;
        QRgb muted = 0;
        QRgb selected = 0;
        bool operator==(const RowColors &) const = default;
    };
    RowColors rowColors() const;
    void recolorRows(const RowColors &colors);
    std::optional<RowColors> _rowColors;

    QToolButton *_refresh;
    QLineEdit *_searchField;
    QProgressBar *_progress;
    QLabel *_errorLine;
    QPushButton *_conflictRead;
    QLabel *_note;
    QScrollArea *_list;
    QWidget *_listBody;
    QLabel *_empty;
};

} // namespace quillon
