/*
 * Draws the entry points to the protected memory and the widgets used on its pages. The section
 * follows its network link: each change runs redraw(), which shows or hides the history tile and
 * gives the entry a label and, if memory is open, an action. A press on the entry runs that action
 * or shows a notice. Opening asks the link again for a controller or catalog, since it may have
 * gone after the redraw, and sends the finished page out by signal. The eliding label wraps its
 * text itself and repeats this on each resize.
 */
#include "owner_memory_entry.h"

#include "encrypted_conversation.h"
#include "encrypted_history_page.h"
#include "home_icons.h"
#include "network.h"
#include "page_dialogs.h"
#include "portable_memory.h"
#include "portable_memory_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

namespace quillon {

// ---- ElidedLabel ---------------------------------------------------------------

ElidedLabel::ElidedLabel(int lines, QWidget *parent) : QLabel(parent), _lines(std::max(1, lines))
{
    // elide() places the line breaks, so the label's own wrapping stays off.
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    // The layout may give any width, however long the text; elide() then fits the text to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString &text)
{
    _full = text;
    setToolTip(QString());
    elide();
}

QSize ElidedLabel::sizeHint() const
{
    // Counts the breaks in the shown text, not in the full one: two shown lines ask for twice the
    // line spacing.
    const QFontMetrics metrics(font());
    int lines = 1;
    for (int i = 0; i < text().size(); ++i)
        if (text().at(i) == u'\n')
            ++lines;
    return {metrics.averageCharWidth() * 30, metrics.lineSpacing() * lines};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    // The floor of 40 pixels keeps the line layout usable while the widget still has little or no
    // width.
    const int width = std::max(40, contentsRect().width());
    const QFontMetrics metrics(font());
    QString flat = _full;
    // Breaks in the source text become spaces, so they do not use up the allowed lines.
    flat.replace(u'\n', u' ');
    QTextLayout layout(flat, font());
    layout.beginLayout();
    QStringList shown;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The last allowed line takes the whole remaining text and cuts it to the width. With
        // _lines 2, the first line is broken by the layout and the second is elided; with _lines 1
        // the first is elided at once.
        if (int(shown.size()) == _lines - 1) {
            const QString rest = flat.mid(line.textStart());
            const QString last = metrics.elidedText(rest, Qt::ElideRight, width);
            more = last != rest;
            shown << last;
            break;
        }
        shown << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    const QString joined = shown.join(u'\n');
    // Setting equal text again would ask for a new layout, which may resize the label and come
    // back here.
    if (joined != text()) {
        setText(joined);
        updateGeometry();
    }
    setToolTip(more ? _full : QString());
}

// ---- TapCard ---------------------------------------------------------------------

TapCard::TapCard(const QString &name, QWidget *parent) : QFrame(parent)
{
    setObjectName(name);
    setProperty("skin", QStringLiteral("card"));
    setFrameShape(QFrame::StyledPanel);
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy the card would get no key presses, and keyPressEvent() could not run
    // the action.
    setFocusPolicy(Qt::StrongFocus);
}

void TapCard::mouseReleaseEvent(QMouseEvent *event)
{
    // A press dragged off the card before the release does nothing, as the release point must lie
    // inside.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _action) {
        // The action may call onTap() and replace _action, so a copy is run to keep the running
        // function alive.
        const std::function<void()> action = _action;
        action();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void TapCard::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _action) {
        const std::function<void()> action = _action;
        action();
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- OwnerMemoryEntry ------------------------------------------------------------

OwnerMemoryEntry::OwnerMemoryEntry(QString label, std::function<void()> onOpen, QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("ownerMemoryEntry"));
    setProperty("skin", QStringLiteral("card"));
    setFrameShape(QFrame::StyledPanel);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    // All three labels must exist before the closing set() call, which writes the text and both
    // icons.
    _lock = new QLabel(this);
    row->addWidget(_lock, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("Защищённая память"), this);
    title->setObjectName(QStringLiteral("ownerMemoryTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    _subtitle = new QLabel(this);
    _subtitle->setObjectName(QStringLiteral("ownerMemoryLabel"));
    _subtitle->setWordWrap(true);
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setProperty("skin", QStringLiteral("muted"));
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    _end = new QLabel(this);
    _end->setObjectName(QStringLiteral("ownerMemoryEnd"));
    row->addWidget(_end, 0, Qt::AlignVCenter);
    set(std::move(label), std::move(onOpen));
}

void OwnerMemoryEntry::set(QString label, std::function<void()> onOpen)
{
    _label = std::move(label);
    _onOpen = std::move(onOpen);
    _subtitle->setText(_label);
    _end->setProperty("icon", _onOpen ? QStringLiteral("chevron") : QStringLiteral("info"));
    paintIcons();
}

void OwnerMemoryEntry::paintIcons()
{
    const QColor color = palette().color(QPalette::WindowText);
    const QString end = _onOpen ? QStringLiteral("right") : QStringLiteral("info");
    // A pixmap set again lays the page out and paints it again: only a change is set.
    const QString drawn = color.name(QColor::HexArgb) + u'|' + end;
    // The key joins colour and picture, such as #ff202020|right, so a change of either one draws
    // both icons again.
    if (drawn == _iconsDrawn)
        return;
    _iconsDrawn = drawn;
    _lock->setPixmap(homeIcon(QStringLiteral("lock"), color).pixmap(24, 24));
    _end->setPixmap(homeIcon(end, color).pixmap(20, 20));
}

// Returns null after running an action, and the notice's dialog when there is none.
QDialog *OwnerMemoryEntry::open()
{
    if (_onOpen) {
        // The action may replace this entry's action while it runs.
        const std::function<void()> action = _onOpen;
        action();
        return nullptr;
    }
    return noticeDialog(this, QStringLiteral("ownerMemoryInfo"), QStringLiteral("Защищённая память"),
                        _label + QStringLiteral("\n\nОбщий чат и подключение памяти проверяются отдельно. "
                                                "Состояние памяти пока не подтверждено."),
                        QStringLiteral("Понятно"));
}

void OwnerMemoryEntry::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        open();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void OwnerMemoryEntry::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        open();
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- OwnerMemorySection ------------------------------------------------------------

OwnerMemorySection::OwnerMemorySection(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(&link)
{
    setObjectName(QStringLiteral("ownerMemorySection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _entry = new OwnerMemoryEntry(QString(), {}, this);
    column->addWidget(_entry);
    auto *history = new QPushButton(this);
    history->setObjectName(QStringLiteral("encryptedHistoryTile"));
    history->setProperty("skin", QStringLiteral("tile"));
    auto *row = new QHBoxLayout(history);
    row->setContentsMargins(12, 6, 12, 6);
    auto *icon = new QLabel(history);
    icon->setObjectName(QStringLiteral("encryptedHistoryIcon"));
    icon->setPixmap(homeIcon(QStringLiteral("history"), palette().color(QPalette::WindowText)).pixmap(20, 20));
    row->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto *top = new QLabel(QStringLiteral("Защищённая копия переписки"), history);
    auto *below = new QLabel(QStringLiteral("Сохранённая история на этом устройстве"), history);
    below->setProperty("skin", QStringLiteral("muted"));
    for (QLabel *l : {top, below}) {
        // The texts cover the button, so they let mouse events through for it to receive the
        // click.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(l);
    }
    row->addLayout(texts, 1);
    // A button's size hint ignores the layout inside it, so the height for two lines is set by
    // hand.
    history->setMinimumHeight(48);
    column->addWidget(history);
    _history = history;
    connect(history, &QPushButton::clicked, this, &OwnerMemorySection::openHistory);
    connect(&link, &NetworkLink::changed, this, &OwnerMemorySection::redraw);
    redraw();
}

bool OwnerMemorySection::memoryOpen() const
{
    // The QPointer is null once the link is destroyed, and is tested first.
    return _link && _link->memoryScope() && _link->_localOwnerSigner();
}

void OwnerMemorySection::redraw()
{
    if (!_link)
        return;
    std::function<void()> onOpen;
    if (memoryOpen())
        onOpen = [this] { openMemory(); };
    // Read before the move below, which would leave onOpen unspecified; the tile and the entry
    // thus follow the same condition.
    _history->setVisible(bool(onOpen));
    _entry->set(_link->memoryAvailabilityLabel(), std::move(onOpen));
}

void OwnerMemorySection::openMemory()
{
    if (!_link)
        return;
    std::unique_ptr<PortableMemoryController> controller = _link->createMemoryController();
    if (!controller) {
        // The binding went between the redraw and the press: say what holds it.
        noticeDialog(this, QStringLiteral("ownerMemoryInfo"), QStringLiteral("Защищённая память"),
                     _link->memoryAvailabilityLabel(), QStringLiteral("Понятно"));
        return;
    }
    auto *page = new PortableMemoryPage(std::move(controller));
    // Connected before the page is sent out, so pages it asks for later take the same route.
    connect(page, &PortableMemoryPage::pageRequested, this, &OwnerMemorySection::pageRequested);
    Q_EMIT pageRequested(page);
}

void OwnerMemorySection::openHistory()
{
    if (!_link)
        return;
    std::shared_ptr<EncryptedConversation> catalog = _link->encryptedConversation(QStringLiteral("catalog"));
    if (!catalog) {
        noticeDialog(this, QStringLiteral("ownerMemoryInfo"), QStringLiteral("Защищённая копия переписки"),
                     _link->memoryAvailabilityLabel(), QStringLiteral("Понятно"));
        return;
    }
    // The opener can outlive this section, so it holds its own guarded pointer and gives null once
    // the link is gone.
    QPointer<NetworkLink> link = _link;
    EncryptedHistoryPage::Opener opener = [link](const QString &id) -> std::shared_ptr<EncryptedConversation> {
        return link ? link->encryptedConversation(id) : nullptr;
    };
    Q_EMIT pageRequested(new EncryptedHistoryPage(std::move(catalog), std::move(opener), _link));
}

} // namespace quillon
