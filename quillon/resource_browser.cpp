/*
 * Builds the folder page over a ResourceBrowserModel and mirrors that model's state into widgets.
 * Clicks go to the model's own methods; the model answers with changed(), and redraw() then copies
 * its texts, errors and permissions into the controls. The list rows travel separately: a
 * ResourceEntriesModel listens to the same signal and feeds the QListView. The page owns the
 * browser model, so the constructor wires everything before it asks for the first load, and the
 * destructor closes the model before any member goes away.
 */
#include "resource_browser.h"

#include "home_icons.h"
#include "resource_browser_model.h"
#include "resource_entries_model.h"
#include "settings_page_parts.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QToolButton *iconButton(const QString &name, const QString &icon, const QString &tip, QWidget *parent)
{
    // The icon's colour is read from the parent's palette once, at creation, whereas EntryDelegate
    // reads it each time an item is prepared. The button has no text, so the tip doubles as its
    // accessible name.
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(homeIcon(icon, parent->palette().color(QPalette::ButtonText), 20));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

// An entry as a list draws an item: its folder or file icon in the page's
// ink, its name over the line under it.
class EntryDelegate : public QStyledItemDelegate {
public:
    EntryDelegate(QWidget *page, QObject *parent) : QStyledItemDelegate(parent), _page(page) {}

protected:
    // Qt calls this both for measuring and for painting an item, so the icon set here counts in
    // the row's size too. The base call has to come first: it fills the option from the index and
    // would otherwise overwrite the icon.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QColor ink = _page ? _page->palette().color(QPalette::Text) : option->palette.color(QPalette::Text);
        const bool folder = index.data(ResourceEntriesModel::FolderRole).toBool();
        option->icon = homeIcon(folder ? QStringLiteral("folder") : QStringLiteral("file"), ink, 24);
        // The entries model supplies no decoration, so the base leaves this flag unset, and
        // without it the style would neither reserve room for the icon nor draw it.
        option->features |= QStyleOptionViewItem::HasDecoration;
    }

private:
    // Guarded because the delegate belongs to the list, not to the page; once the page is gone,
    // the option's palette gives the ink.
    QPointer<QWidget> _page;
};

} // namespace

// Delegates to the constructor below with requests bound to the link and device. linkRequest()
// keeps only a guarded pointer to the link, so the page may outlive it.
ResourceBrowser::ResourceBrowser(NetworkLink &link, QString deviceId, QString deviceName, QWidget *parent)
    : ResourceBrowser(std::make_unique<ResourceBrowserModel>(ResourceBrowserModel::linkRequest(link, deviceId)),
                      std::move(deviceName), parent)
{
}

ResourceBrowser::ResourceBrowser(std::unique_ptr<ResourceBrowserModel> model, QString deviceName, QWidget *parent)
    : QWidget(parent), _model(std::move(model))
{
    setObjectName(QStringLiteral("resourceBrowser"));
    auto *layout = new QVBoxLayout(this);
    auto *title = settingsLine(deviceName, this, "resourceBrowserTitle");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    layout->addWidget(title);

    auto *header = new QHBoxLayout;
    _up = iconButton(QStringLiteral("resourceBrowserUp"), QStringLiteral("arrow-up"), QStringLiteral("Вверх"), this);
    header->addWidget(_up, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    _heading = settingsLine(QString(), this, "resourceBrowserHeading");
    QFont bold = _heading->font();
    bold.setBold(true);
    _heading->setFont(bold);
    texts->addWidget(_heading);
    auto *subtitle = settingsLine(QStringLiteral("Только просмотр. Ссылки и закрытые папки не открываются."),
                                  this, "resourceBrowserSubtitle");
    subtitle->setProperty("skin", QStringLiteral("muted"));
    texts->addWidget(subtitle);
    header->addLayout(texts, 1);
    _refresh = iconButton(QStringLiteral("resourceBrowserRefresh"), QStringLiteral("refresh"),
                          QStringLiteral("Обновить список"), this);
    header->addWidget(_refresh, 0, Qt::AlignTop);
    layout->addLayout(header);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("resourceBrowserProgress"));
    // An empty range makes the bar a busy indicator, since a request reports no progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    layout->addWidget(_progress);
    _error = settingsLine(QString(), this, "resourceBrowserError");
    _error->setProperty("skin", QStringLiteral("error"));
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_error);

    // The entries model connects to changed() in its constructor, before redraw() is connected
    // below. Slots run in connection order, so the rows are already fresh when redraw() shows or
    // hides the list.
    _entries = new ResourceEntriesModel(*_model, this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("resourceBrowserList"));
    _list->setWordWrap(true);
    _list->setIconSize(QSize(24, 24));
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the list is also given as its parent.
    _list->setItemDelegate(new EntryDelegate(this, _list));
    _list->setModel(_entries);
    layout->addWidget(_list, 1);
    _empty = settingsLine(QStringLiteral("Нет доступных элементов. Папки разрешаются на самом устройстве."),
                          this, "resourceBrowserEmpty");
    _empty->setAlignment(Qt::AlignCenter);
    // The notice and the list have the same stretch and are never shown together, so one takes the
    // place of the other.
    layout->addWidget(_empty, 1);

    _pages = new QWidget(this);
    auto *pages = new QHBoxLayout(_pages);
    pages->setContentsMargins(0, 0, 0, 0);
    _back = new QPushButton(QStringLiteral("Назад"), _pages);
    _back->setObjectName(QStringLiteral("resourceBrowserBack"));
    _back->setProperty("skin", QStringLiteral("text"));
    _next = new QPushButton(QStringLiteral("Далее"), _pages);
    _next->setObjectName(QStringLiteral("resourceBrowserNext"));
    _next->setProperty("skin", QStringLiteral("text"));
    pages->addWidget(_back);
    pages->addStretch(1);
    pages->addWidget(_next);
    layout->addWidget(_pages);

    ResourceBrowserModel *m = _model.get();
    connect(_up, &QToolButton::clicked, m, &ResourceBrowserModel::up);
    connect(_refresh, &QToolButton::clicked, m, [m] { m->load(); });
    connect(_back, &QPushButton::clicked, m, &ResourceBrowserModel::previousPage);
    connect(_next, &QPushButton::clicked, m, &ResourceBrowserModel::nextPage);
    // Each click is passed on, even on a file or during a load; open() ignores those through
    // opens().
    connect(_list, &QAbstractItemView::clicked, m, [this, m](const QModelIndex &index) {
        const Json item = _entries->source(index);
        if (!item.is_null())
            m->open(item);
    });
    connect(m, &ResourceBrowserModel::changed, this, &ResourceBrowser::redraw);
    // load() emits nothing when the supplied model is already loading or closed, so the widgets
    // get their first state here. Otherwise load() emits changed() before its request and the bar
    // appears at once.
    redraw();
    m->load();
}

// Closing first keeps a request that ends during teardown from emitting changed() into a partly
// destroyed page.
ResourceBrowser::~ResourceBrowser() { _model->close(); }

void ResourceBrowser::redraw()
{
    const ResourceBrowserModel &m = *_model;
    const bool inside = m.insideRoot();
    _up->setEnabled(m.canGoUp());
    _refresh->setEnabled(m.canRefresh());
    _heading->setText(m.heading());
    _progress->setVisible(m.loading());
    _error->setText(m.error().value_or(QString()));
    _error->setVisible(m.error().has_value());
    // The list stays up during a load, so the notice appears only after one has ended with no
    // items. On the first load the list is shown empty under the bar; if that load fails, the
    // error and the notice are both visible.
    const bool listed = m.loading() || !m.items().empty();
    // The entries are the model's rows: a reread of the same page keeps the
    // selected entry and the scroll position.
    _list->setVisible(listed);
    _empty->setVisible(!listed);
    // The roots come as one list without a limit, so paging has a meaning only inside a root.
    _pages->setVisible(inside);
    _back->setEnabled(m.canGoBack());
    _next->setEnabled(m.canGoNext());
}

} // namespace quillon
