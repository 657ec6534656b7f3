#include "design.h"

#include "home_icons.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

QString plainText(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

} // namespace

AppearanceTheme courseTheme()
{
    const QColor ink = QColor::fromRgba(defaultLook::darkInk);
    AppearanceColorScheme scheme = AppearanceColorScheme::fromSeed(ink, false);
    scheme.primary = ink;
    scheme.surface = QColor::fromRgba(defaultLook::white);
    AppearanceTheme theme = AppearanceTheme::fromScheme(scheme, QStringLiteral("CourseSans"));
    theme.windowBackground = QColor::fromRgba(defaultLook::warmBackground);
    theme.bodyText = ink;
    // A radius above half a button's height would be dropped by the style.
    theme.filledButtonRadius = 12;
    return theme;
}

QColor courseColor(const QWidget *context, QRgb color) { return skinColor(context, QColor::fromRgba(color)); }

QLabel *courseLabel(const QString &text, QWidget *parent, const QString &name, qreal scale, bool bold)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!name.isEmpty())
        label->setObjectName(name);
    if (scale != 1.0 || bold) {
        QFont font = label->font();
        font.setBold(bold);
        if (scale != 1.0)
            font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

// ------------------------------------------------------------------ panel

Panel::Panel(QRgb colour, int padding, QWidget *parent) : QFrame(parent), _colour(colour)
{
    setProperty("coursePanel", true);
    _body = new QVBoxLayout(this);
    // The padding stands inside the 1px border.
    _body->setContentsMargins(padding + 1, padding + 1, padding + 1, padding + 1);
    _body->setSpacing(12);
    followAppearance(this, [this] { restyle(); });
}

Panel::Panel(QWidget *child, QRgb colour, int padding, QWidget *parent) : Panel(colour, padding, parent)
{
    if (child)
        _body->addWidget(child);
}

void Panel::setColour(QRgb colour)
{
    _colour = colour;
    _fill = nullptr;
    restyle();
}

void Panel::setFill(std::function<QColor()> fill)
{
    _fill = std::move(fill);
    restyle();
}

void Panel::restyle()
{
    const QColor fill = _fill ? _fill() : courseColor(this, _colour);
    QColor line = courseColor(this, defaultLook::darkInk);
    line.setAlphaF(0.12);
    setSurface(this, fill, 16, line);
}

// ------------------------------------------------------------------ title

SectionTitle::SectionTitle(const QString &title, const QString &subtitle, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    _title = courseLabel(title, this, QStringLiteral("sectionTitle"), 1.35, true);
    column->addWidget(_title);
    if (!subtitle.isEmpty()) {
        _subtitle = courseLabel(subtitle, this, QStringLiteral("sectionSubtitle"));
        column->addWidget(_subtitle);
    }
    followAppearance(this, [this] {
        if (_subtitle)
            setForeground(_subtitle, courseColor(this, defaultLook::mutedText));
    });
}

// ------------------------------------------------------------------ feedback

FeedbackLine::FeedbackLine(const QString &text, bool positive, QWidget *parent) : QFrame(parent), _positive(positive)
{
    setProperty("courseFeedback", true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(10);
    _icon = new QLabel(this);
    _icon->setFixedSize(22, 22);
    row->addWidget(_icon, 0, Qt::AlignTop);
    _text = courseLabel(text, this, QStringLiteral("feedbackText"));
    row->addWidget(_text, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    followAppearance(this, [this] { restyle(); });
}

void FeedbackLine::set(const QString &text, bool positive)
{
    _text->setText(text);
    if (positive != _positive) {
        _positive = positive;
        restyle();
    }
}

QString FeedbackLine::text() const { return _text->text(); }

void FeedbackLine::restyle()
{
    const QColor fill = courseColor(this, _positive ? defaultLook::paleGreen : defaultLook::paleWarmLight);
    const QColor mark = courseColor(this, _positive ? defaultLook::darkInk : defaultLook::orangeAccent);
    _icon->setPixmap(materialIcon(_positive ? QStringLiteral("check_circle") : QStringLiteral("lightbulb"), mark, 22)
                         .pixmap(22, 22));
    setSurface(this, fill, 12);
}

// ------------------------------------------------------------------ action

void setCourseIcon(QPushButton *button, const QString &icon, QRgb colour)
{
    followAppearance(button, [button, icon, colour] {
        button->setIcon(materialIcon(icon, courseColor(button, colour), 18));
        button->setIconSize(QSize(18, 18));
    });
}

QPushButton *action(const QString &label, std::function<void()> onPressed, const QString &icon, QWidget *parent)
{
    auto *button = new QPushButton(label, parent);
    button->setProperty("skin", QStringLiteral("outlined"));
    setCourseIcon(button, icon.isEmpty() ? QStringLiteral("arrow_forward") : icon);
    if (onPressed)
        QObject::connect(button, &QPushButton::clicked, button, [onPressed = std::move(onPressed)] { onPressed(); });
    return button;
}

// ------------------------------------------------------------------ card

QWidget *contentCard(const Json &card, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("contentCard"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (!card.is_object())
        return box;
    if (const auto text = card.find("text"); text != card.end() && text->is_string())
        column->addWidget(courseLabel(plainText(*text), box, QStringLiteral("cardText")));
    if (const auto paragraphs = card.find("paragraphs"); paragraphs != card.end() && paragraphs->is_array()) {
        for (const Json &paragraph : *paragraphs)
            column->addWidget(courseLabel(plainText(paragraph), box, QStringLiteral("cardParagraph")));
    }
    if (const auto items = card.find("items"); items != card.end() && items->is_array()) {
        for (const Json &item : *items)
            column->addWidget(courseLabel(QStringLiteral("• ") + plainText(item), box, QStringLiteral("cardItem")));
    }
    if (const auto code = card.find("code"); code != card.end() && code->is_string()) {
        QLabel *label = courseLabel(plainText(*code), box, QStringLiteral("cardCode"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QFont mono = label->font();
        mono.setFamily(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        label->setFont(mono);
        column->addWidget(label);
        label->setContentsMargins(10, 10, 10, 10);
        followAppearance(label, [label] { setSurface(label, courseColor(label, defaultLook::warmBackground), 8); });
    }
    return box;
}

// ------------------------------------------------------------------ expandable

ExpandableSection::ExpandableSection(const QString &title, QWidget *content, QWidget *parent)
    : QFrame(parent), _content(content)
{
    setObjectName(QStringLiteral("expandableSection"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    _header = new QToolButton(this);
    _header->setObjectName(QStringLiteral("expandableHeader"));
    _header->setText(title);
    _header->setCheckable(true);
    _header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont bold = _header->font();
    bold.setBold(true);
    _header->setFont(bold);
    setToolPadding(_header, QSize(1, 10));
    column->addWidget(_header);
    content->setParent(this);
    column->addWidget(content);
    content->setVisible(false);
    connect(_header, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
    followAppearance(this, [this] {
        _header->setIcon(homeIcon(expanded() ? QStringLiteral("collapse") : QStringLiteral("expand"),
                                  courseColor(this, defaultLook::darkInk), 18));
        setForeground(_header, courseColor(this, defaultLook::darkInk));
    });
}

bool ExpandableSection::expanded() const { return _header->isChecked(); }

void ExpandableSection::setExpanded(bool expanded)
{
    if (_header->isChecked() != expanded)
        _header->setChecked(expanded);
    _content->setVisible(expanded);
    _header->setIcon(homeIcon(expanded ? QStringLiteral("collapse") : QStringLiteral("expand"),
                              courseColor(this, defaultLook::darkInk), 18));
}

// ------------------------------------------------------------------ flow

FlowLayout::FlowLayout(QWidget *parent, int horizontalGap, int verticalGap)
    : QLayout(parent), _horizontalGap(horizontalGap), _verticalGap(verticalGap)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    for (QLayoutItem *item : _items)
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item) { _items.push_back(item); }
int FlowLayout::count() const { return int(_items.size()); }
QLayoutItem *FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? _items[std::size_t(index)] : nullptr;
}
QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem *item = _items[std::size_t(index)];
    _items.erase(_items.begin() + index);
    return item;
}
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem *item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += rowHeight + _verticalGap;
            rowHeight = 0;
        }
        const int width = std::min(hint.width(), std::max(area.width(), 1));
        const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : hint.height();
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), QSize(width, height)));
        x += width + _horizontalGap;
        rowHeight = std::max(rowHeight, height);
    }
    const QMargins m = contentsMargins();
    return y + rowHeight - rect.y() + m.bottom();
}

} // namespace quillon
