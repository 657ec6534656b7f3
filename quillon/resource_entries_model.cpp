/*
 * Rebuilds the whole set of rows from the browser's items at each changed() and hands it to
 * KeyedListModel, which serves them by key. Each row carries its display values and the original
 * item, which the page reads back to open it and flags() to ask whether it opens.
 */
#include "resource_entries_model.h"

#include "resource_browser_model.h"

namespace quillon {

ResourceEntriesModel::ResourceEntriesModel(ResourceBrowserModel &browser, QObject *parent)
    : KeyedListModel(parent), _browser(&browser)
{
    connect(&browser, &ResourceBrowserModel::changed, this, &ResourceEntriesModel::refresh);
    // The browser may already hold items, for which no signal will come.
    refresh();
}

QHash<int, QByteArray> ResourceEntriesModel::roleNames() const
{
    return {{NameRole, "name"}, {SubtitleRole, "subtitle"}, {FolderRole, "folder"}};
}

QVariant ResourceEntriesModel::data(const QModelIndex &index, int role) const
{
    // The display text also holds the subtitle, so the tip is limited to the name.
    if (role == Qt::ToolTipRole)
        return KeyedListModel::data(index, NameRole);
    return KeyedListModel::data(index, role);
}

Qt::ItemFlags ResourceEntriesModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = KeyedListModel::flags(index);
    if (index.isValid() && !(_browser && _browser->opens(source(index))))
        flags &= ~Qt::ItemIsSelectable;
    return flags;
}

void ResourceEntriesModel::refresh()
{
    if (!_browser)
        return;
    const ResourceBrowserModel &m = *_browser;
    const bool inside = m.insideRoot();
    // Entry "x" at path "a/b" of root "r1" gets the key "r1/a/b/x", so equal names in different
    // folders remain different rows.
    const QString folder = m.resource().value_or(QString()) + u'/' + m.path() + u'/';
    std::vector<Row> rows;
    QHash<QString, int> seen;
    for (const Json &item : m.items()) {
        const QString name = resourceItemName(item);
        const QString subtitle = resourceItemSubtitle(item, inside);
        Row row;
        // Roots are known by their id; a folder's entries by their name.
        const Json id = item.is_object() ? item.value("id", Json()) : Json();
        row.key = inside || !id.is_string() ? folder + name : QStringLiteral("root:") + QString::fromStdString(id.get<std::string>());
        // Keys must differ even when names repeat: the first "x" keeps its plain key, the second
        // gets a separator and "1", the third "2". The count is kept under the plain key, as it is
        // read before the suffix is added.
        if (const int repeat = seen[row.key]++; repeat > 0)
            row.key += QChar(0x1f) + QString::number(repeat);
        row.values["name"] = name.toStdString();
        row.values["text"] = (subtitle.isEmpty() ? name : name + u'\n' + subtitle).toStdString();
        if (!subtitle.isEmpty())
            row.values["subtitle"] = subtitle.toStdString();
        row.values["folder"] = resourceItemIsFolder(item, inside);
        row.source = item;
        rows.push_back(std::move(row));
    }
    applyRows(std::move(rows));
}

} // namespace quillon
