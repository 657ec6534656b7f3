/*
 * Tells the owner on the home screen that something went wrong, in two ways: a banner that follows
 * the error held by the controller, and a short snack for an action that failed. refreshBanner is
 * the way in for the banner: it builds the widgets on the first error, cuts the text to the
 * label's width and leaves the position to placeBanner. guard runs an action and passes the text
 * of its exception to showSnack.
 */
#include "coach_app.h"
#include "coach_app_parts.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "conversation_list.h"
#include "home_icons.h"
#include "screen_text.h"
#include "skin_style.h"
#include "widget_shown.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

constexpr int kBannerLines = 4;
// Room between the banner and the edges of the message area it floats over.
constexpr int kBannerInset = 8;
// Lower bound for the width: an area narrower than 176 pixels (160 plus two insets) gets a banner
// wider than the room between the insets.
constexpr int kBannerNarrowest = 160;

// The text cut to at most `lines` lines of the width, with an ellipsis.
QString elideLines(const QString &text, const QFont &font, int width, int lines)
{
    // Without a usable width nothing can be laid out, so the text comes back whole.
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    int shown = 0;
    int end = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // One valid line beyond the limit proves that the text does not fit. With a limit of 4 the
        // cut happens on the fifth line, while `end` still marks where the fourth stopped.
        if (++shown > lines) {
            layout.endLayout();
            QString head = text.left(end);
            const QFontMetrics metrics(font);
            while (!head.isEmpty() && metrics.horizontalAdvance(head.section(QLatin1Char('\n'), -1) + QStringLiteral("…")) > width)
                head.chop(1);
            return head.trimmed() + QStringLiteral("…");
        }
        end = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return text;
}

} // namespace

// Shown only while the controller holds an error, over the top of the
// messages rather than in the page's column: a banner that appears by
// itself (a refresh that failed) moves nothing the owner is pointing at.
void CoachHome::buildBanner()
{
    // Put in no layout here, so its geometry has to be set by hand in placeBanner.
    _banner = new QFrame(_conversationPane);
    _banner->setObjectName(QStringLiteral("errorBanner"));
    _banner->hide();
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(14, 10, 10, 10);
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(QStringLiteral("errorBannerText"));
    _bannerText->setWordWrap(true);
    // Ignored keeps a long error from widening the banner by its own size hint; the label takes
    // what the buttons leave.
    _bannerText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _bannerText->installEventFilter(this);
    bannerRow->addWidget(_bannerText, 1);
    auto *more = new QPushButton(QStringLiteral("Подробности"), _banner);
    more->setObjectName(QStringLiteral("errorBannerDetails"));
    more->setProperty("skin", QStringLiteral("text"));
    bannerRow->addWidget(more, 0, Qt::AlignTop);
    auto *hide = coachIconButton(QStringLiteral("errorBannerHide"), QStringLiteral("Скрыть сообщение"), _banner);
    bannerRow->addWidget(hide, 0, Qt::AlignTop);
    // Lifted off the messages it covers.
    auto *shadow = new QGraphicsDropShadowEffect(_banner);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(0, 0, 0, 70));
    _banner->setGraphicsEffect(shadow);
    _messageArea->installEventFilter(this);
    restyleBanner();
    connect(more, &QPushButton::clicked, this, [this] {
        // Read at the click rather than captured, because the one banner serves later errors too.
        if (_controller.error())
            details(QStringLiteral("Что случилось"), *_controller.error());
    });
    connect(hide, &QToolButton::clicked, this, [this] {
        // Only this screen redraws: the controller tells nobody else.
        _controller.setError(std::nullopt);
        refresh();
    });
}

// Needs a built banner: the two buttons are looked up by the object names buildBanner gives them,
// so a rename has to be made in both places. The icons are drawn in the ink colour and have to be
// made again when the look changes.
void CoachHome::restyleBanner()
{
    const QColor ink = look(this, defaultLook::darkInk);
    setSurface(_banner, look(this, defaultLook::paleWarm), 12);
    for (QLabel *text : _banner->findChildren<QLabel *>())
        setForeground(text, ink);
    _banner->findChild<QToolButton *>(QStringLiteral("errorBannerHide"))->setIcon(homeIcon(QStringLiteral("close"), ink, 18));
    _banner->findChild<QPushButton *>(QStringLiteral("errorBannerDetails"))->setIcon(homeIcon(QStringLiteral("info"), ink, 18));
}

void CoachHome::refreshBanner()
{
    const std::optional<QString> &error = _controller.error();
    if (error && !_banner)
        buildBanner();
    if (!_banner)
        return;
    setShown(_banner, error.has_value());
    if (!error)
        return;
    // The label may hold a shortened text, so the tooltip carries the full one.
    _bannerText->setToolTip(*error);
    // A label without a width falls back to an estimate: a screen 900 wide gives 700.
    const int textWidth = _bannerText->width() > 0 ? _bannerText->width() : width() - 200;
    const QString cut = elideLines(*error, _bannerText->font(), textWidth, kBannerLines);
    if (cut != _bannerText->text())
        _bannerText->setText(cut);
    // Comes after the text is set, because the banner's height depends on it.
    placeBanner();
}

// Lays the banner over the welcome area while that is not hidden, otherwise over the message area.
// An area 600 wide at (0, 50) puts it at (8, 58) with a width of 584. A hidden banner is left
// where it is.
void CoachHome::placeBanner()
{
    if (!_banner || _banner->isHidden())
        return;
    QWidget *area = _messageArea;
    if (_welcomeArea && !_welcomeArea->isHidden())
        area = _welcomeArea;
    const QRect room = area->geometry();
    const int width = std::max(kBannerNarrowest, room.width() - 2 * kBannerInset);
    // The wrapping label makes the height depend on the width; a result of zero or less is
    // replaced by the size hint below.
    const int height = _banner->hasHeightForWidth() ? _banner->heightForWidth(width) : _banner->sizeHint().height();
    const QRect place(room.x() + kBannerInset, room.y() + kBannerInset, width, height > 0 ? height : _banner->sizeHint().height());
    if (_banner->geometry() != place)
        _banner->setGeometry(place);
    _banner->raise();
}

// Failures of the action end here: the caller's await completes normally either way.
QCoro::Task<> CoachHome::guard(Action action)
{
    // The screen may go while the action is awaited. This copy keeps the flag readable, and it is
    // tested before any member is touched.
    const std::shared_ptr<bool> alive = _alive;
    QString failure;
    bool failed = false;
    try {
        co_await action();
    } catch (...) {
        failed = true;
        // Taken inside the handler, while the exception is still the current one.
        failure = currentFailureText();
    }
    if (failed && *alive && isVisible())
        showSnack(failure);
}

void CoachHome::showSnack(const QString &text)
{
    _snack->setText(text);
    // A screen 400 wide allows 368, one 1000 wide stops at 560, and a very narrow one still gets
    // 120.
    _snack->setMaximumWidth(qMax(120, qMin(560, width() - 32)));
    _snack->adjustSize();
    // Needs the size adjustSize has just set. A snack of 300 by 40 on a screen of 1000 by 700
    // lands at (350, 636).
    _snack->move((width() - _snack->width()) / 2, height() - _snack->height() - 24);
    _snack->show();
    _snack->raise();
    _snackTimer->start(kSnackMillis, false);
}

std::optional<QString> CoachHome::snackText() const
{
    if (!_snack->isVisible())
        return std::nullopt;
    return _snack->text();
}

} // namespace quillon
