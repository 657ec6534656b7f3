#pragma once

#include "json_types.h"

#include <QAbstractListModel>
#include <QString>

#include <optional>
#include <vector>

namespace quillon {

// The chats of a sidebar (its projects and the editor's chats, in order) as
// the rows of a list: those the search lets through, each keyed by its id so
// that it keeps its place in the view across refreshes. A refresh tells the
// view only what moved: the rows that changed, came, went or changed places,
// and nothing at all when nothing did.
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Qt::DisplayRole is the chat's name.
    enum Role {
        IdRole = Qt::UserRole + 1,
        DirectoryRole, // the folder, empty without one
        EditorRole,    // a chat of the editor: drawn with the history icon
        HistoryRole,   // its whole correspondence can be read
        SelectedRole,  // the open chat
        EnabledRole,   // the row takes presses
    };

    explicit ChatListModel(QObject *parent = nullptr);

    // The chats in order, the open one and whether the rows take presses.
    void setRows(std::vector<Json> rows, std::optional<QString> selectedId, bool enabled);
    void setEnabled(bool enabled);
    // Only the chats whose name or folder hold the text, in any case.
    void setSearch(const QString &search);

    const std::vector<Json> &rows() const { return _rows; }
    const std::optional<QString> &selectedId() const { return _selectedId; }
    QString search() const { return _search; }
    bool enabled() const { return _enabled; }
    // The chat drawn at a row, as it was given.
    const Json &rowAt(int row) const;
    std::vector<Json> shownRows() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // A row as drawn.
    struct Shown {
        QString key; // the id; a repeated id gets its count
        std::size_t source = 0;
        QString id;
        QString label;
        QString directory;
        bool editor = false;
        bool history = false;
        bool selected = false;
        bool operator==(const Shown &) const = default;
    };

    std::vector<Shown> wanted() const;
    void update();
    void place(std::vector<Shown> next);

    std::vector<Json> _rows;
    std::optional<QString> _selectedId;
    bool _enabled = true;
    QString _search;
    std::vector<Shown> _shown;
};

} // namespace quillon
