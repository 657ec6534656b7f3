/*
 * Builds a scrolling chooser of palette cards above a sample conversation drawn in the selected
 * palette. A tap starts choose(), which awaits the controller found above this widget in the tree;
 * the controller's changed signal then comes back through follow() and refresh(), so the selection
 * mirrors the theme in force. Without a controller the gallery still displays, but a tap ends in a
 * notice. refresh() brings texts, chips, cards and sample up to date together, while a resize only
 * places the cards and rebuilds the sample. The scroll position lives outside the widget and
 * outlasts it.
 */
#include "appearance_gallery.h"

#include "async.h"
#include "home_icons.h"
#include "skin_style.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <map>

namespace quillon {

// Shown by choose() when no controller is found above the gallery, so there is nothing to apply a
// theme to.
const QString AppearanceGallery::kNoScope =
    QStringLiteral("Откройте оформление через настройки приложения, чтобы применить тему.");
// Shown by choose() when applying throws, which includes a failed write of the settings file.
const QString AppearanceGallery::kNotSaved =
    QStringLiteral("Тема не сохранена. Проверьте доступ к папке приложения и попробуйте снова.");

namespace {

// Galleries in this process share this one key, so a gallery opened later starts at the position
// the previous one was left at.
const char *const kScrollKey = "appearance-gallery-scroll";

// Scroll positions kept for the life of the process, by key.
std::map<QString, int> &scrollStore()
{
    static std::map<QString, int> store;
    return store;
}

QLabel *label(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *shown = new QLabel(text, parent);
    // Plain text keeps characters such as < from being read as markup, while the line breaks
    // inside the sample texts still take effect.
    shown->setTextFormat(Qt::PlainText);
    shown->setWordWrap(true);
    if (!name.isEmpty())
        shown->setObjectName(name);
    return shown;
}

// A text of the sample in one colour, size and weight.
QLabel *sampleText(const QString &text, QWidget *parent, const QColor &color, int size, int weight = QFont::Normal,
                   const QString &name = {})
{
    QLabel *shown = label(text, parent, name);
    QFont font = shown->font();
    // Falls back to the system's general font when this family is not installed, so the sample
    // keeps a usable font either way.
    font.setFamily(resolveFontFamily(QStringLiteral("CourseSans")));
    font.setPixelSize(size);
    font.setWeight(QFont::Weight(weight));
    shown->setFont(font);
    setForeground(shown, color);
    return shown;
}

QLabel *sampleIcon(const QString &name, const QColor &color, QWidget *parent, int size = 18)
{
    auto *icon = new QLabel(parent);
    icon->setPixmap(homeIcon(name, color, size).pixmap(size, size));
    return icon;
}

// One box of the sample: full width, a border in the line colour.
QFrame *sampleBox(QWidget *parent, const AppearancePalette &palette, const QColor &fill, const QString &name = {})
{
    auto *box = new QFrame(parent);
    box->setObjectName(name.isEmpty() ? QStringLiteral("sampleBox") : name);
    setSurface(box, fill, 10, palette.lineColor);
    // Callers add widgets through layout(), and two of them cast it back to QVBoxLayout without
    // checking the result. Another layout class here would make those casts return null and crash
    // buildPreview().
    auto *layout = new QVBoxLayout(box);
    // Inside its 1px border.
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(4);
    return box;
}

// The sample's title bar: the surface with the top corners rounded inside
// the sample's border, and a line below.
class SampleHeader : public QFrame {
public:
    SampleHeader(const QColor &fill, const QColor &line, QWidget *parent) : QFrame(parent), _fill(fill), _line(line) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = rect();
        const qreal r = 13;
        QPainterPath path;
        path.moveTo(area.left(), area.bottom() + 1);
        path.lineTo(area.left(), area.top() + r);
        // Qt measures arc angles counter-clockwise from three o'clock, so a start of 180 with a
        // sweep of -90 runs clockwise from the left edge up to the top edge, where the next line
        // continues.
        path.arcTo(QRectF(area.left(), area.top(), 2 * r, 2 * r), 180, -90);
        path.lineTo(area.right() + 1 - r, area.top());
        path.arcTo(QRectF(area.right() + 1 - 2 * r, area.top(), 2 * r, 2 * r), 90, -90);
        path.lineTo(area.right() + 1, area.bottom() + 1);
        path.closeSubpath();
        p.fillPath(path, _fill);
        p.fillRect(QRectF(area.left(), area.bottom(), area.width(), 1), _line);
    }

private:
    QColor _fill, _line;
};

// A card that answers a tap.
class GalleryCard : public QFrame {
public:
    // The callback is called without a check, so it must not be empty: calling an empty
    // std::function throws.
    GalleryCard(std::function<void()> tapped, QWidget *parent) : QFrame(parent), _tapped(std::move(tapped))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QFrame::mouseReleaseEvent(event);
        // Only a left-button release inside the card counts as a tap. Pressing and then dragging
        // off the card before letting go cancels it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            _tapped();
    }

private:
    std::function<void()> _tapped;
};

} // namespace

// Maps a width in pixels to a column count, jumping from three to five with no four-column step.
// For example, 1049 gives 3 columns of 343 pixels, while 1050 gives 5 columns of 202; a width of
// 339 drops to a single column.
int galleryColumns(int availableWidth)
{
    if (availableWidth >= 1050)
        return 5;
    if (availableWidth >= 600)
        return 3;
    if (availableWidth >= 340)
        return 2;
    return 1;
}

// Takes the gaps between the columns off the width and divides the rest. For 1200 pixels and 5
// columns that is (1200 - 40) / 5 = 232. Integer division leaves a remainder unused: 600 with 3
// columns gives 193 and one spare pixel. The column count must not be zero.
int galleryCardWidth(int availableWidth, int columns)
{
    return (availableWidth - AppearanceGallery::kGap * (columns - 1)) / columns;
}

// Larger text forces the narrow form whatever the width. A scale of 1.4 gives 19.6 and still
// passes, while 1.5 gives 21 and fails even at 1200 pixels. buildPreview() uses the default scale
// of 1.
bool galleryPreviewWide(bool phonePreview, int availableWidth, double textScale)
{
    return !phonePreview && availableWidth >= 780 && 14 * textScale <= 20;
}

// ------------------------------------------------------------------ miniature

_PaletteMiniature::_PaletteMiniature(const AppearancePalette &palette, QWidget *parent)
    : QWidget(parent), _palette(palette)
{
    // The palette is held by reference, so it must outlive this widget. Entries of
    // appearancePalettes() do, because that list is static; a temporary palette would leave the
    // reference dangling at the first paint.
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void _PaletteMiniature::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the centre of the 1px pen on pixel centres, so the straight edges
    // stay sharp under antialiasing.
    const QRectF field = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(_palette.lineColor, 1));
    p.setBrush(_palette.background);
    p.drawRoundedRect(field, 6, 6);
    const QRectF inner = field.adjusted(7, 7, -7, -7);
    p.setPen(Qt::NoPen);
    p.setBrush(_palette.panel);
    p.drawRect(QRectF(inner.left(), inner.top(), 18, inner.height()));
    // The 24 is the 18px side strip plus a 6px gap. Vertically, a height of 65 leaves 64 for the
    // field and 50 inside its padding; the 13px bar and 5px gap take 18 of that, so the block
    // below is 32 high.
    const QRectF column(inner.left() + 18 + 6, inner.top(), inner.width() - 24, inner.height());
    p.setBrush(_palette.accentSoft);
    p.drawRect(QRectF(column.right() - column.width() * 0.65, column.top(), column.width() * 0.65, 13));
    const QRectF block(column.left(), column.top() + 13 + 5, column.width(), column.height() - 18);
    p.setBrush(_palette.surface);
    p.drawRect(block);
    p.setBrush(_palette.accent);
    p.drawRect(QRectF(block.left() + 5, block.top() + 5, 35, 3));
}

// ------------------------------------------------------------------ gallery

AppearanceGallery::AppearanceGallery(QWidget *parent, Clock *clock)
    : QScrollArea(parent), _clock(clock ? *clock : systemClock())
{
    setObjectName(QStringLiteral("appearanceGallery"));
    // Lets the content follow the viewport's width, which the column count and the sample's form
    // are derived from. With the horizontal bar switched off, content wider than the view could
    // not be reached.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *outer = new QWidget(this);
    _centre = new QHBoxLayout(outer);
    QHBoxLayout *centre = _centre;
    centre->setContentsMargins(16, 16, 16, 16);
    _content = new QWidget(outer);
    _content->setMaximumWidth(kMaxWidth);
    centre->addWidget(_content, 1);
    _column = new QVBoxLayout(_content);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(10);

    QLabel *heading = label(QStringLiteral("Своя атмосфера"), _content, QStringLiteral("appearanceHeading"));
    QFont big = heading->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.5);
    heading->setFont(big);
    _column->addWidget(heading);
    _column->addWidget(label(QStringLiteral("20 тем: 10 светлых и 10 тёмных. Нажмите на карточку, чтобы изменить "
                                            "оформление приложения."),
                             _content));
    _column->addWidget(label(QStringLiteral("Одно нажатие применяет тему ко всему окну и сохраняет её на этом "
                                            "устройстве. Двойное нажатие не требуется."),
                             _content));

    _cardsHost = new QWidget(_content);
    _cardsHost->setObjectName(QStringLiteral("appearanceCards"));
    _grid = new QGridLayout(_cardsHost);
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setSpacing(kGap);
    const std::vector<AppearancePalette> &palettes = appearancePalettes();
    for (std::size_t i = 0; i < palettes.size(); ++i) {
        const AppearancePalette &palette = palettes[i];
        // The card's callback holds a guarded pointer and the palette's position rather than a
        // reference to the loop variable. choose() is a coroutine, so the tap starts it and
        // returns without waiting for the result.
        QPointer<AppearanceGallery> self(this);
        const int index = int(i);
        auto *card = new GalleryCard(
            [self, index] {
                if (self)
                    runDetached(self->choose(index));
            },
            _cardsHost);
        card->setObjectName(QStringLiteral("appearance-") + palette.id);
        card->setAccessibleName(palette.name);
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(6);
        layout->addWidget(new _PaletteMiniature(palette, card));
        auto *nameRow = new QHBoxLayout;
        QLabel *name = label(palette.name, card, QStringLiteral("appearanceCardName"));
        QFont semi = name->font();
        semi.setWeight(QFont::DemiBold);
        name->setFont(semi);
        nameRow->addWidget(name, 1);
        // Starts without a picture. restyleCards() finds this label by its object name and uses
        // the result unchecked, so the name must match there and each card needs one.
        auto *check = new QLabel(card);
        check->setObjectName(QStringLiteral("appearanceCardCheck"));
        nameRow->addWidget(check);
        layout->addLayout(nameRow);
        layout->addWidget(label(palette.dark ? QStringLiteral("Тёмная") : QStringLiteral("Светлая"), card,
                                QStringLiteral("appearanceCardKind")));
        // Cards are stored in palette order, and restyleCards() pairs the two lists by index. They
        // are not in the grid yet; placeCards() puts them there on its first run.
        _cards.push_back(card);
        _cardNames.push_back(name);
    }
    _column->addWidget(_cardsHost);

    _selectedName = label(QString(), _content, QStringLiteral("appearance-selected-name"));
    QFont title = _selectedName->font();
    title.setBold(true);
    title.setPointSizeF(title.pointSizeF() * 1.2);
    _selectedName->setFont(title);
    _column->addWidget(_selectedName);
    _selectedDescription = label(QString(), _content, QStringLiteral("appearanceSelectedDescription"));
    _column->addWidget(_selectedDescription);

    auto *chips = new QHBoxLayout;
    // A button group is exclusive by default, so the two checkable chips behave like radio
    // buttons. The handlers below listen to clicked, which setChecked() does not emit, so
    // refresh() can set the chips without calling itself again.
    auto *group = new QButtonGroup(this);
    _computer = new QPushButton(QStringLiteral("Компьютер"), _content);
    _computer->setObjectName(QStringLiteral("appearancePreviewComputer"));
    _phoneChip = new QPushButton(QStringLiteral("Телефон"), _content);
    _phoneChip->setObjectName(QStringLiteral("appearancePreviewPhone"));
    for (QPushButton *chip : {_computer, _phoneChip}) {
        chip->setCheckable(true);
        chip->setIconSize(QSize(16, 16));
        chip->setProperty("skin", QStringLiteral("outlined"));
        group->addButton(chip);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    _column->addLayout(chips);
    connect(_computer, &QPushButton::clicked, this, [this] { setPhonePreview(false); });
    connect(_phoneChip, &QPushButton::clicked, this, [this] { setPhonePreview(true); });

    _previewHost = new QWidget(_content);
    _previewHost->setObjectName(QStringLiteral("appearancePreviewHost"));
    auto *hostRow = new QHBoxLayout(_previewHost);
    hostRow->setContentsMargins(0, 0, 0, 0);
    _column->addWidget(_previewHost);
    _column->addWidget(label(QStringLiteral("Сообщения ниже — пример. Выбранная тема уже действует в приложении; "
                                            "переключение не отправляет запросы к ИИ."),
                             _content, QStringLiteral("appearanceFootnote")));
    _column->addStretch(1);
    setWidget(outer);

    // A child of the scroll area itself, not of the scrolled content, so it keeps its place while
    // the page moves. No layout manages it; showNotice() and resizeEvent() position it by hand.
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("appearanceNotice"));
    _notice->setWordWrap(true);
    _notice->setContentsMargins(16, 10, 16, 10);
    _notice->hide();
    _noticeTimer = _clock.createTimer();
    connect(_noticeTimer.get(), &Timer::timeout, _notice, &QLabel::hide);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [](int value) { scrollStore()[QLatin1String(kScrollKey)] = value; });
    // The callback touches the cards, the chips and the preview host, so it is registered once
    // they exist. It looks for the controller again first, because the change may come from
    // landing under another root.
    followAppearance(this, [this] {
        follow();
        restyleCards();
        buildPreview();
    });
    follow();
    refresh();
}

// A choose() still suspended holds its own share of this flag and reads it on resuming, before it
// touches any member.
AppearanceGallery::~AppearanceGallery() { *_alive = false; }

std::optional<QString> AppearanceGallery::notice() const
{
    // isVisible() is also false while the gallery or one of its parents is hidden, so a notice
    // that nobody can see is reported as none.
    if (!_notice->isVisible())
        return std::nullopt;
    return _notice->text();
}

// The palette in force decides the selection whenever the controller moves.
void AppearanceGallery::follow()
{
    AppearanceController *controller = AppearanceScope::maybeOf(this);
    // Reconnects only when a different controller is found; otherwise repeated calls would stack
    // connections and run the handler several times per change. The guarded pointer reads as null
    // once a controller has been destroyed, so its replacement counts as different.
    if (controller != _controller) {
        disconnect(_listening);
        _controller = controller;
        if (controller)
            _listening = connect(controller, &AppearanceController::changed, this, [this] {
                follow();
                refresh();
            });
    }
    if (_controller) {
        const std::vector<AppearancePalette> &palettes = appearancePalettes();
        // Translates the theme id into a list position. An id that matches no palette, as when
        // nothing has been chosen, leaves the selection as it was, initially 0, so the index stays
        // valid.
        for (std::size_t i = 0; i < palettes.size(); ++i) {
            if (palettes[i].id == _controller->theme())
                _selected = int(i);
        }
    }
}

void AppearanceGallery::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    // The constructor may have run before the widget had a root above it, and the theme may have
    // changed while it was hidden, so both are read again on showing.
    follow();
    refresh();
    // The position is restored after refresh() has filled the content. The scroll bar limits the
    // value to its current range, and if that moves the bar, valueChanged stores the limited value
    // in place of the kept one.
    const auto kept = scrollStore().find(QLatin1String(kScrollKey));
    if (kept != scrollStore().end())
        verticalScrollBar()->setValue(kept->second);
}

void AppearanceGallery::refresh()
{
    const AppearancePalette &palette = appearancePalettes().at(std::size_t(_selected));
    _selectedName->setText(palette.name);
    _selectedDescription->setText(palette.description);
    // An exclusive group ignores unchecking its checked button, so when moving to the phone this
    // first call does nothing and checking the other chip releases this one. Both calls are needed
    // to cover both directions.
    _computer->setChecked(!_phone);
    _phoneChip->setChecked(_phone);
    restyleCards();
    placeCards();
    buildPreview();
}

void AppearanceGallery::restyleCards()
{
    const AppearanceTheme *theme = appearanceThemeOf(this);
    const AppearanceColorScheme scheme = theme ? theme->scheme : toolkitDefaultTheme().scheme;
    // The highlight follows the controller's theme, not _selected. Without a controller, or before
    // any choice, no card is marked although the texts and the sample still present the palette at
    // _selected.
    const QString inForce = _controller ? _controller->theme() : QString();
    for (QPushButton *chip : {_computer, _phoneChip})
        setCheckedLook(chip, scheme.secondaryContainer, scheme.onSecondaryContainer);
    _computer->setIcon(homeIcon(QStringLiteral("computer"), scheme.onSurface, 16));
    _phoneChip->setIcon(homeIcon(QStringLiteral("phone"), scheme.onSurface, 16));
    const std::vector<AppearancePalette> &palettes = appearancePalettes();
    for (std::size_t i = 0; i < _cards.size(); ++i) {
        const bool current = palettes[i].id == inForce;
        QFrame *card = _cards[i];
        const int border = current ? 2 : 1;
        // The card in force gets a 2px border and the rest 1px. The margins below grow with it, to
        // 12 and 11 pixels, so the thicker border does not run into the content.
        setSurface(card, scheme.surface, 12, current ? scheme.primary : scheme.outlineVariant, border);
        // The content stands inside the border.
        card->layout()->setContentsMargins(10 + border, 10 + border, 10 + border, 10 + border);
        card->setProperty("inForce", current);
        card->setAccessibleDescription(current ? QStringLiteral("выбрано") : QString());
        auto *check = card->findChild<QLabel *>(QStringLiteral("appearanceCardCheck"));
        check->setVisible(current);
        // Redrawn at each restyle because the pixmap has the accent colour baked in and would
        // otherwise keep the colour of the previous theme.
        if (current)
            check->setPixmap(homeIcon(QStringLiteral("check"), scheme.primary, 18).pixmap(18, 18));
    }
}

void AppearanceGallery::placeCards()
{
    // Keeps the width positive before the first layout has given the content a size; the column
    // and card widths derived from it stay at least 1 as well.
    const int available = std::max(1, _content->width());
    const int columns = galleryColumns(available);
    const int cardWidth = std::max(1, galleryCardWidth(available, columns));
    for (QFrame *card : _cards)
        card->setFixedWidth(cardWidth);
    // Card widths change with nearly every resize and are set above this check, but grid cells
    // depend on the column count alone. _columns starts at 0, so the first call always gets past
    // here and fills the grid.
    if (columns == _columns)
        return;
    _columns = columns;
    for (QFrame *card : _cards)
        _grid->removeWidget(card);
    // Fills row by row: with 3 columns, the card at index 7 lands in row 2, column 1, both counted
    // from zero.
    for (std::size_t i = 0; i < _cards.size(); ++i)
        _grid->addWidget(_cards[i], int(i) / columns, int(i) % columns, Qt::AlignLeft | Qt::AlignTop);
}

void AppearanceGallery::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // The column stands in the middle once the view is wider than it.
    const int side = std::max(16, (viewport()->width() - kMaxWidth) / 2);
    _centre->setContentsMargins(side, 16, side, 16);
    placeCards();
    buildPreview();
    // Outside any layout, the notice would keep its old coordinates after a resize, so it is
    // centred again, 16 pixels above the bottom edge.
    if (_notice->isVisible()) {
        _notice->adjustSize();
        _notice->move((width() - _notice->width()) / 2, height() - _notice->height() - 16);
    }
}

void AppearanceGallery::setPhonePreview(bool phone)
{
    _phone = phone;
    refresh();
}

void AppearanceGallery::toggleProgress()
{
    _progressShown = !_progressShown;
    // The flag is part of the preview's signature, so flipping it forces a new sample. Nothing
    // outside the sample shows it, so a full refresh is not needed.
    buildPreview();
}

void AppearanceGallery::buildPreview()
{
    const AppearancePalette &palette = appearancePalettes().at(std::size_t(_selected));
    const int available = std::max(1, _content->width());
    const bool wide = galleryPreviewWide(_phone, available);
    const int width = std::min(available, _phone ? kPhoneWidth : kMaxWidth);
    // Names everything the sample depends on, for example sage/1/1000/1 for a wide sample or
    // sage/0/390/1 for the phone. An equal signature means the existing widgets can stay, which
    // makes repeated calls from resizing and restyling cheap. Anything new that alters the sample
    // must be added here, or the old one remains.
    const QString signature = palette.id + QLatin1Char('/') + QString::number(wide) + QLatin1Char('/')
                              + QString::number(width) + QLatin1Char('/') + QString::number(_progressShown);
    if (_preview && _preview->property("signature").toString() == signature)
        return;
    // Hidden at once so that it does not show next to its successor, but deleted later, since
    // events for its widgets may still be in progress.
    if (_preview) {
        _preview->hide();
        _preview->deleteLater();
    }
    const QColor text = palette.textColor;
    const QColor muted = palette.mutedTextColor;
    _preview = new QFrame(_previewHost);
    _preview->setObjectName(QStringLiteral("appearance-preview"));
    _preview->setProperty("signature", signature);
    _preview->setProperty("wide", wide);
    _preview->setFixedWidth(width);
    setSurface(_preview, palette.background, 14, palette.lineColor);
    auto *frame = new QVBoxLayout(_preview);
    // One pixel off the border drawn on the edge.
    frame->setContentsMargins(2, 2, 2, 2);
    frame->setSpacing(0);

    auto *header = new SampleHeader(palette.surface, palette.lineColor, _preview);
    header->setObjectName(QStringLiteral("sampleHeader"));
    auto *headerRow = new QHBoxLayout(header);
    // Above its bottom line.
    headerRow->setContentsMargins(14, 10, 14, 11);
    headerRow->addWidget(sampleIcon(QStringLiteral("bubble"), palette.accent, header));
    headerRow->addWidget(sampleText(QStringLiteral("Зельвора"), header, text, 14, QFont::Bold));
    headerRow->addWidget(sampleText(QStringLiteral("ПРИМЕР"), header, muted, 11));
    headerRow->addStretch(1);
    frame->addWidget(header);

    auto *body = new QWidget(_preview);
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);
    // At the smallest wide width of 780, the frame and body margins take 32, the side columns 320
    // and the two gaps 28, which leaves 400 pixels for the conversation.
    if (wide) {
        auto *left = new QWidget(body);
        left->setObjectName(QStringLiteral("sampleLeftColumn"));
        left->setFixedWidth(170);
        auto *leftColumn = new QVBoxLayout(left);
        leftColumn->setContentsMargins(0, 0, 0, 0);
        leftColumn->addWidget(sampleText(QStringLiteral("Чаты и проекты"), left, muted, 12));
        QFrame *current = sampleBox(left, palette, palette.accentSoft, QStringLiteral("sampleCurrentChat"));
        current->layout()->addWidget(sampleText(QStringLiteral("Новый облик приложения"), current, text, 12));
        leftColumn->addWidget(current);
        leftColumn->addWidget(sampleText(QStringLiteral("Планы на выходные"), left, muted, 12));
        leftColumn->addStretch(1);
        row->addWidget(left);
    }

    auto *middle = new QWidget(body);
    auto *middleColumn = new QVBoxLayout(middle);
    middleColumn->setContentsMargins(0, 0, 0, 0);
    middleColumn->setSpacing(10);
    middleColumn->addWidget(sampleText(QStringLiteral("Новый облик приложения"), middle, text, 14, QFont::DemiBold));
    auto *ownRow = new QHBoxLayout;
    // Stretch factors of 8 and 92 keep the user's message against the right edge at about 92
    // percent of the row, setting it apart from the full-width boxes.
    ownRow->addStretch(8);
    QFrame *own = sampleBox(middle, palette, palette.accentSoft, QStringLiteral("sampleOwnMessage"));
    own->layout()->addWidget(sampleText(QStringLiteral("ВЫ"), own, text, 11, QFont::Bold));
    own->layout()->addWidget(sampleText(QStringLiteral("Хочу спокойный и уютный интерфейс. И чтобы мои сообщения "
                                                       "отличались от ответов помощника."),
                                        own, text, 14));
    ownRow->addWidget(own, 92);
    middleColumn->addLayout(ownRow);

    QFrame *progress = sampleBox(middle, palette, palette.panel, QStringLiteral("sampleProgress"));
    auto *progressHead = new QHBoxLayout;
    auto *progressTitles = new QVBoxLayout;
    progressTitles->addWidget(sampleText(QStringLiteral("Ход работы"), progress, text, 14, QFont::DemiBold));
    progressTitles->addWidget(sampleText(QStringLiteral("3 шага · пример"), progress, muted, 12));
    progressHead->addLayout(progressTitles, 1);
    auto *toggle = new QPushButton(_progressShown ? QStringLiteral("Свернуть") : QStringLiteral("Развернуть"), progress);
    toggle->setObjectName(QStringLiteral("appearance-progress-toggle"));
    toggle->setIcon(homeIcon(_progressShown ? QStringLiteral("collapse") : QStringLiteral("expand"), palette.accent, 16));
    setSurface(toggle, Qt::transparent, 0);
    setForeground(toggle, palette.accent);
    setButtonLayout(toggle, Qt::AlignHCenter, QSize(2, 2));
    progressHead->addWidget(toggle, 0, Qt::AlignTop);
    // QLayout has no addLayout(), hence the cast back to the box layout that sampleBox() created.
    qobject_cast<QVBoxLayout *>(progress->layout())->addLayout(progressHead);
    if (_progressShown)
        progress->layout()->addWidget(sampleText(QStringLiteral("Подобрал мягкие цвета\nРазделил сообщения и действия\n"
                                                                "Подготовил вид для телефона"),
                                                 progress, muted, 12, QFont::Normal,
                                                 QStringLiteral("appearance-progress-steps")));
    // Queued, because toggleProgress() replaces the preview that owns this button; the rebuild
    // starts only after the click has been fully handled.
    connect(toggle, &QPushButton::clicked, this, &AppearanceGallery::toggleProgress, Qt::QueuedConnection);
    middleColumn->addWidget(progress);

    QFrame *answer = sampleBox(middle, palette, palette.surface, QStringLiteral("sampleAnswer"));
    answer->layout()->addWidget(sampleText(QStringLiteral("ЗЕЛЬВОРА · ОТВЕТ"), answer, palette.accent, 11, QFont::DemiBold));
    answer->layout()->addWidget(sampleText(QStringLiteral("Больше воздуха.\nМеньше лишнего."), answer, text, 24,
                                           QFont::DemiBold));
    answer->layout()->addWidget(sampleText(QStringLiteral("Пусть в центре внимания остаётся разговор. Мягкий фон, удобный "
                                                          "текст и один спокойный цвет для важных действий."),
                                           answer, text, 14));
    answer->layout()->addWidget(sampleText(QStringLiteral("✓ Твои сообщения в отдельной плашке\n✓ Ход работы можно "
                                                          "свернуть\n✓ Итоговый ответ легко найти"),
                                           answer, text, 12));
    middleColumn->addWidget(answer);

    QFrame *composer = sampleBox(middle, palette, palette.surface, QStringLiteral("sampleComposer"));
    auto *composerRow = new QHBoxLayout;
    composerRow->addWidget(sampleText(QStringLiteral("Какая идея у тебя сегодня?"), composer, muted, 14), 1);
    composerRow->addWidget(sampleIcon(QStringLiteral("clip"), muted, composer));
    composerRow->addWidget(sampleIcon(QStringLiteral("mic"), muted, composer));
    composerRow->addWidget(sampleIcon(QStringLiteral("arrow-up"), palette.accent, composer));
    qobject_cast<QVBoxLayout *>(composer->layout())->addLayout(composerRow);
    middleColumn->addWidget(composer);
    row->addWidget(middle, 1);

    if (wide) {
        auto *right = new QWidget(body);
        right->setObjectName(QStringLiteral("sampleRightColumn"));
        right->setFixedWidth(150);
        auto *rightColumn = new QVBoxLayout(right);
        rightColumn->setContentsMargins(0, 0, 0, 0);
        rightColumn->addWidget(sampleText(QStringLiteral("Под рукой"), right, muted, 12));
        rightColumn->addWidget(sampleIcon(QStringLiteral("folder"), palette.accent, right, 22));
        rightColumn->addWidget(sampleText(QStringLiteral("Файлы проекта"), right, text, 12));
        rightColumn->addWidget(sampleText(QStringLiteral("Мой компьютер\nМой телефон"), right, muted, 12));
        rightColumn->addStretch(1);
        row->addWidget(right);
    }
    frame->addWidget(body);
    // The row was created as a QHBoxLayout in the constructor. Left alignment keeps a 390px phone
    // sample at the left edge of a wider page.
    auto *hostRow = qobject_cast<QHBoxLayout *>(_previewHost->layout());
    hostRow->addWidget(_preview, 0, Qt::AlignLeft);
}

QCoro::Task<> AppearanceGallery::choose(int index)
{
    // Copied into the coroutine frame, so the flag can still be read after the gallery has been
    // destroyed during the wait.
    const std::shared_ptr<bool> alive = _alive;
    AppearanceController *controller = AppearanceScope::maybeOf(this);
    if (!controller) {
        showNotice(kNoScope);
        co_return;
    }
    // The id is looked up before the wait and owned by this frame. A position outside the list
    // throws here, before anything is applied.
    const QString id = appearancePalettes().at(std::size_t(index)).id;
    QPointer<AppearanceController> held(controller);
    bool failed = false;
    // The handler only notes the failure. Showing the notice needs the gallery, and whether it
    // still exists is checked first, below.
    try {
        co_await held->apply(id);
    } catch (...) {
        failed = true;
    }
    // The flag has to be tested first, since isVisible() already reads this object. A gallery
    // hidden meanwhile gets neither a notice nor a selection here; showEvent() picks up the theme
    // in force when it returns.
    if (!*alive || !isVisible())
        co_return;
    if (failed) {
        showNotice(kNotSaved);
        co_return;
    }
    _selected = index;
    refresh();
}

void AppearanceGallery::showNotice(const QString &text)
{
    _notice->setText(text);
    setSurface(_notice, skinAccentBackground(this), 8);
    setForeground(_notice, skinOnAccent(this, QColor::fromRgba(defaultLook::white)));
    // Keeps 16 pixels free on either side within limits: a gallery 1000 wide allows 560, one 400
    // wide allows 368, and one 100 wide still gets 120. The size must be settled before the move
    // below, which centres by it.
    _notice->setMaximumWidth(std::max(120, std::min(560, width() - 32)));
    _notice->adjustSize();
    _notice->move((width() - _notice->width()) / 2, height() - _notice->height() - 16);
    _notice->show();
    // The viewport is a sibling of the notice, so it is lifted to the top to avoid being covered.
    _notice->raise();
    _noticeTimer->start(kNoticeMillis, false);
}

// ------------------------------------------------------------------ page

AppearanceGalleryPage::AppearanceGalleryPage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appearanceGalleryPage"));
    setWindowTitle(QStringLiteral("Варианты оформления"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window title is not visible when the page is embedded in another window, so the page
    // carries a heading of its own, outside the scrolled area.
    auto *title = label(QStringLiteral("Варианты оформления"), this, QStringLiteral("appearanceGalleryTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setContentsMargins(16, 12, 16, 0);
    layout->addWidget(title);
    // Created without a clock, so the gallery times its notices with the system clock.
    _gallery = new AppearanceGallery(this);
    layout->addWidget(_gallery, 1);
}

} // namespace quillon
