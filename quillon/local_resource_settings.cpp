/*
 * Draws the card for voice reception and allowed folders from the state its LocalResourceAccess
 * holds. Clicks go to that object, and its changed() signal comes back to redraw(), which sets the
 * controls from that state again, so the widgets are never the source of a setting. The stored
 * settings are read when the card is first shown; until then it displays the defaults.
 */
#include "local_resource_settings.h"
#include "skin_style.h"

#include "home_icons.h"
#include "json_members.h"
#include "local_resource_access.h"
#include "settings_page_parts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// Entries come from a stored file, so a name or path that yields no text becomes an empty line
// instead of stopping the redraw.
QString textAt(const Json &object, const char *key) { return jsonQString(object, key).value_or(QString()); }

} // namespace

LocalResourceSettings::LocalResourceSettings(DeviceResources &resources, QWidget *parent)
    : LocalResourceSettings(std::make_unique<LocalResourceAccess>(resources), parent)
{
}

LocalResourceSettings::LocalResourceSettings(std::unique_ptr<LocalResourceAccess> access, QWidget *parent)
    : QFrame(parent), _access(std::move(access))
{
    setObjectName(QStringLiteral("localResourceSettings"));
    setProperty("skin", QStringLiteral("card"));
    auto *layout = new QVBoxLayout(this);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("localResourceProgress"));
    // An empty range makes the bar run without a percentage: a change has no measurable progress.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    layout->addWidget(_progress);
    auto *heading = settingsLine(QStringLiteral("Доступ к этому компьютеру"), this, "localResourceHeading");
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto *only = settingsLine(QStringLiteral("Только доверенные устройства. Эти права меняются здесь."),
                              this, "localResourceLine");
    only->setProperty("skin", QStringLiteral("muted"));
    layout->addWidget(only);

    _voice = new QCheckBox(QStringLiteral("Принимать голосовые сообщения"), this);
    _voice->setObjectName(QStringLiteral("localResourceVoice"));
    layout->addWidget(_voice);
    auto *speakers = settingsLine(QStringLiteral("Воспроизводить через динамики. Громкость не меняется."),
                                  this, "localResourceVoiceLine");
    speakers->setProperty("skin", QStringLiteral("muted"));
    layout->addWidget(speakers);

    // Holds the folder rows alone, so redraw() can empty it without touching the fixed controls
    // around it.
    _roots = new QVBoxLayout;
    layout->addLayout(_roots);
    _allow = new QPushButton(QStringLiteral("Разрешить папку для просмотра"), this);
    _allow->setObjectName(QStringLiteral("localResourceAllow"));
    _allow->setProperty("skin", QStringLiteral("text"));
    _allow->setIcon(homeIcon(QStringLiteral("plus"), palette().color(QPalette::ButtonText), 18));
    layout->addWidget(_allow, 0, Qt::AlignLeft);
    _error = settingsLine(QString(), this, "localResourceError");
    _error->setProperty("skin", QStringLiteral("error"));
    setSkin(_error, QStringLiteral("error"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_error);

    LocalResourceAccess *a = _access.get();
    // clicked, not toggled: redrawing the stored value must not start a change.
    connect(_voice, &QCheckBox::clicked, a, [a](bool on) { a->setVoiceMessages(on); });
    connect(_allow, &QPushButton::clicked, a, &LocalResourceAccess::allowFolder);
    connect(a, &LocalResourceAccess::changed, this, &LocalResourceSettings::redraw);
    // Gives the controls a consistent first state before any signal arrives: no progress bar, no
    // error line, no rows.
    redraw();
}

// Closing comes before the members are destroyed, so a change still in flight can no longer signal
// a card that is being taken down.
LocalResourceSettings::~LocalResourceSettings() { _access->close(); }

void LocalResourceSettings::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // Read once, on the first show. Later shows reuse the state, which each finished change has
    // read again.
    if (!_read) {
        _read = true;
        _access->refresh();
    }
}

void LocalResourceSettings::redraw()
{
    const LocalResourceAccess &a = *_access;
    _progress->setVisible(a.busy());
    // The click has already flipped the box, and this puts the stored value back until the change
    // is saved. With false stored, a click shows true, the busy redraw returns it to false, and
    // the redraw after refresh() sets true; if saving fails, it stays false.
    _voice->setChecked(a.voiceMessages());
    _voice->setEnabled(!a.busy());
    // Later, not now: a row's own button may be the one whose click is running.
    while (QLayoutItem *item = _roots->takeAt(0)) {
        if (QWidget *row = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden at once to keep it from
            // showing beside its replacement. Until then two rows can carry the same object name.
            row->hide();
            row->deleteLater();
        }
        // takeAt() hands over the layout item, which doesn't own its widget: both need their own
        // deletion.
        delete item;
    }
    const QColor ink = palette().color(QPalette::Text);
    int index = 0;
    for (const Json &entry : a.roots()) {
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("localResourceRoot%1").arg(index));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto *icon = new QLabel(row);
        icon->setPixmap(homeIcon(QStringLiteral("folder"), ink, 22).pixmap(22, 22));
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->addWidget(settingsLine(textAt(entry, "name"), row, "localResourceRootName"));
        auto *path = settingsLine(textAt(entry, "path"), row, "localResourceRootPath");
        path->setProperty("skin", QStringLiteral("muted"));
        texts->addWidget(path);
        rowLayout->addLayout(texts, 1);
        auto *close = new QToolButton(row);
        close->setObjectName(QStringLiteral("localResourceRootClose"));
        close->setIcon(homeIcon(QStringLiteral("close"), ink, 18));
        close->setToolTip(QStringLiteral("Закрыть доступ к папке"));
        close->setAccessibleName(QStringLiteral("Закрыть доступ к папке"));
        close->setAutoRaise(true);
        close->setEnabled(!a.busy());
        LocalResourceAccess *access = _access.get();
        // The row keeps its own copy of the entry, not its index, so a click removes the folder it
        // displays even if the stored list has changed order. With the access object as context,
        // the connection ends when that object does.
        connect(close, &QToolButton::clicked, access, [access, entry] { access->closeRoot(entry); });
        rowLayout->addWidget(close, 0, Qt::AlignTop);
        _roots->addWidget(row);
        row->show();
        ++index;
    }
    _allow->setEnabled(!a.busy());
    _error->setText(a.error().value_or(QString()));
    // Hidden rather than left blank, so that no empty line takes up space when there is no error.
    _error->setVisible(a.error().has_value());
}

} // namespace quillon
