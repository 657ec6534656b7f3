/*
 * Lays a short message over the bottom of its host widget and hides it again by a single-shot
 * timer. The text is set before the label is placed, because its height follows from the wrapped
 * text. An event filter on the host places it again when the host is resized while a message is
 * up.
 */
#include "snack_bar.h"

#include "skin_style.h"

#include "appearance_theme.h"
#include "screen_text.h"

#include <QEvent>
#include <QTimer>

#include <algorithm>

namespace quillon {

namespace {

constexpr int kMillisPerCharacter = 60;
constexpr int kWidest = 560;
constexpr int kSideRoom = 16;
constexpr int kBottomRoom = 24;

} // namespace

int SnackBar::durationFor(const QString &text)
{
    // At 60 ms a character, 100 characters stay 6 s; up to 66 get the 4 s minimum, and from 250 on
    // the 15 s maximum holds.
    return std::clamp(int(text.size()) * kMillisPerCharacter, kShortestMs, kLongestMs);
}

SnackBar::SnackBar(QWidget *host) : QLabel(host), _timer(new QTimer(this))
{
    setObjectName(QStringLiteral("snackBar"));
    setWordWrap(true);
    setContentsMargins(16, 10, 16, 10);
    hide();
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &QLabel::hide);
    host->installEventFilter(this);
    followAppearance(this, [this] { restyle(); });
}

void SnackBar::showText(const QString &text)
{
    setText(text);
    place();
    show();
    raise();
    // Starting a running timer restarts it, so a replacing message gets its full time.
    _timer->start(durationFor(text));
}

std::optional<QString> SnackBar::shownText() const
{
    if (isHidden())
        return std::nullopt;
    return text();
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden())
        place();
    return QLabel::eventFilter(watched, event);
}

void SnackBar::place()
{
    const QWidget *host = parentWidget();
    // A host 400 wide gives 368, one 1000 wide gives 560; below 152 the floor of 120 cuts into the
    // side room.
    const int width = std::max(120, std::min(kWidest, host->width() - 2 * kSideRoom));
    setFixedWidth(width);
    const int height = heightForWidth(width);
    setFixedHeight(height > 0 ? height : sizeHint().height());
    move((host->width() - width) / 2, host->height() - this->height() - kBottomRoom);
}

void SnackBar::restyle()
{
    setSurface(this, skinAccentBackground(this), 8);
    setForeground(this, skinOnAccent(this, QColor::fromRgba(defaultLook::white)));
}

} // namespace quillon
