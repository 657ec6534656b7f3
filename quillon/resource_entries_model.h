#pragma once

#include "keyed_list_model.h"

#include <QPointer>

namespace quillon {

class ResourceBrowserModel;

// The entries the browser shows, as its rules last gave them: the roots, or
// one page of a folder. A row is an entry of the folder shown, known by its
// folder and name, so a reread of the same page moves nothing.
class ResourceEntriesModel : public KeyedListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        SubtitleRole, // "Папка", "12 байт", or none for a root
        FolderRole,   // drawn as a folder
    };

    explicit ResourceEntriesModel(ResourceBrowserModel &browser, QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // An entry that does not open (yet) cannot be selected either. Asked of
    // the rules each time: it is not drawn, so it changes no row.
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    void refresh();

protected:
    QByteArray displayKey() const override { return QByteArrayLiteral("text"); }

private:
    QPointer<ResourceBrowserModel> _browser;
};

} // namespace quillon
