#pragma once

#include "keyed_list_model.h"

#include <QString>

#include <vector>

namespace quillon {

// A value of an editor chat as text: a text as it is, null as nothing,
// anything else as its JSON.
QString vscodeText(const Json &value);

// "05.03.2026 · 09:07" in local time for seconds since the epoch or a
// date-time text; "" for anything that cannot be read.
QString chatTime(const Json &value);

// The snapshot's chats by id (as text) with each catalog entry laid over its
// own, in first-seen order.
std::vector<Json> mergedVscodeChats(const Json &snapshotChats, const std::vector<Json> &catalog);

// Whether the entry's name or message texts contain the search text.
bool vscodeChatMatches(const Json &entry, const QString &search);

// The editor chats a list shows, each row a chat known by its id with the
// lines of its card.
class VscodeChatsModel : public KeyedListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        ArchivedRole, // "Архивный чат", or none
        LastRole,     // the last message's text, or none
        StatusRole,   // "Последний записанный ход: завершён"
        TimeRole,     // the card's time, or none
    };

    using KeyedListModel::KeyedListModel;

    QHash<int, QByteArray> roleNames() const override;
    // Shows these entries, in this order.
    void setChats(const std::vector<Json> &chats);

protected:
    QByteArray displayKey() const override { return QByteArrayLiteral("name"); }
};

} // namespace quillon
