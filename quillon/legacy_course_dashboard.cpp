/*
 * Builds the course's scrollable start page, with a hero banner, a grid of lesson cards and a
 * footnote, and arranges the cards in one or two columns. buildDashboard() creates the widgets and
 * keeps the ones needed later in members, while placeCards() only moves existing cards between
 * grid cells. Cards and their state labels are stored in the order of lessonTitles(), so one index
 * finds a title, its card and its label. Colours are set in followAppearance callbacks, because
 * they depend on the active look.
 */
#include "legacy_course.h"
#include "legacy_course_parts.h"

#include "appearance_theme.h"
#include "design.h"
#include "skin_style.h"
#include "errors.h"
#include "exercises/exercises.h"
#include "home_icons.h"
#include "progress.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::paintMuted;
using legacy_course_parts::paintOnAccent;
using legacy_course_parts::iconTile;
using legacy_course_parts::centreColumn;

// Appends to _lessonCards and _cardStates without clearing them, so it has to run once per shell.
// The returned scroll area is also kept in _dashboard, which placeCards() measures.
QWidget *BrennikShell::buildDashboard()
{
    _dashboard = new QScrollArea(this);
    _dashboard->setObjectName(QStringLiteral("courseDashboard"));
    _dashboard->setWidgetResizable(true);
    _dashboard->setFrameShape(QFrame::NoFrame);
    _dashboard->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _dashboardContent = new QWidget(_dashboard);
    _dashboardContent->setObjectName(QStringLiteral("courseDashboardContent"));
    auto *column = new QVBoxLayout(_dashboardContent);
    column->setSpacing(22);

    _hero = new quillon::Panel(defaultLook::darkInk, 28, _dashboardContent);
    _hero->setObjectName(QStringLiteral("courseHero"));
    // The lambda reads _hero when the fill is asked for, so the member has to go on pointing at
    // this panel.
    _hero->setFill([this] { return skinAccentBackground(_hero); });
    _hero->installEventFilter(this);
    auto *heroRow = new QHBoxLayout;
    heroRow->setSpacing(24);
    auto *heroText = new QVBoxLayout;
    heroText->setSpacing(12);
    QLabel *kicker = courseLabel(QStringLiteral("ОТ ИДЕИ К РАБОТАЮЩЕЙ ВЕЩИ"), _hero, QStringLiteral("courseHeroKicker"),
                                 0.85, true);
    paintOnAccent(kicker);
    heroText->addWidget(kicker);
    _heroHeading = courseLabel(QStringLiteral("Первое приложение.\nПо одному действию."), _hero,
                               QStringLiteral("courseHeroHeading"), 1.0, true);
    paintOnAccent(_heroHeading);
    heroText->addWidget(_heroHeading);
    QLabel *lead = courseLabel(QStringLiteral("Вы задаёте результат. Codex меняет код.\nВы проверяете, что получилось."),
                               _hero, QStringLiteral("courseHeroText"), 1.1);
    paintOnAccent(lead);
    heroText->addWidget(lead);
    _heroButton = new QPushButton(_hero);
    _heroButton->setObjectName(QStringLiteral("courseHeroButton"));
    _heroButton->setLayoutDirection(Qt::RightToLeft); // the arrow after the label
    QFont heroFont = _heroButton->font();
    heroFont.setBold(true);
    _heroButton->setFont(heroFont);
    // The stored progress names the last lesson by id, so the click searches for its position in
    // the course. If the third lesson's id is stored, select(2) is called; an id that matches no
    // lesson leaves position at 0 and opens the first one.
    connect(_heroButton, &QPushButton::clicked, this, [this] {
        int position = 0;
        const auto &lessons = _course.lessons();
        for (std::size_t i = 0; i < lessons.size(); ++i) {
            if (lessons[i].id() == _controller.progress().lastLesson) {
                position = int(i);
                break;
            }
        }
        select(position);
    });
    heroText->addWidget(_heroButton, 0, Qt::AlignLeft | Qt::AlignAbsolute);
    heroRow->addLayout(heroText, 1);
    _heroSide = new QWidget(_hero);
    _heroSide->setObjectName(QStringLiteral("courseHeroSide"));
    auto *side = new QVBoxLayout(_heroSide);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(10);
    const std::pair<const char *, QString> rows[] = {{"lightbulb", QStringLiteral("Зачем")},
                                                     {"touch_app", QStringLiteral("Действие")},
                                                     {"task_alt", QStringLiteral("Проверка")}};
    for (const auto &[icon, text] : rows) {
        auto *line = new QHBoxLayout;
        auto *mark = new QLabel(_heroSide);
        const QString name = QString::fromLatin1(icon);
        // The icon's colour is baked into the pixmap, so a new look needs a newly drawn one. The
        // name is captured by value because the loop variable is gone by the time of a later call.
        followAppearance(mark, [mark, name] {
            mark->setPixmap(materialIcon(name, skinOnAccent(mark, QColor(Qt::white)), 22).pixmap(22, 22));
        });
        line->addWidget(mark);
        QLabel *label = courseLabel(text, _heroSide, {}, 1.1, true);
        paintOnAccent(label);
        line->addWidget(label, 1);
        side->addLayout(line);
    }
    side->addStretch(1);
    heroRow->addWidget(_heroSide);
    _hero->body()->addLayout(heroRow);
    column->addWidget(_hero);

    column->addWidget(new SectionTitle(QStringLiteral("Восемь ситуаций вместо лекций"),
                                       QStringLiteral("Сначала попробуйте в тренажёре. Затем повторите с Codex в своём "
                                                      "проекте. Все занятия доступны сразу."),
                                       _dashboardContent));
    // The grid stays empty while the cards are created; placeCards() puts them into cells.
    _cards = new QGridLayout;
    _cards->setSpacing(16);
    // Cards come from the fixed title table and not from _course, so their number does not depend
    // on the loaded lessons.
    for (std::size_t i = 0; i < lessonTitles().size(); ++i) {
        const LessonTitle &fixed = lessonTitles()[i];
        auto *card = new quillon::Panel(defaultLook::white, 18, _dashboardContent);
        card->setObjectName(QStringLiteral("courseLessonCard%1").arg(i));
        // The property holds the zero-based index, while the number on the card starts at one: the
        // first card has position 0 and shows "01".
        card->setProperty("position", int(i));
        card->setCursor(Qt::PointingHandCursor);
        card->installEventFilter(this);
        auto *top = new QHBoxLayout;
        top->addWidget(iconTile(fixed.icon, defaultLook::darkInk, defaultLook::paleGreen, 24, card));
        QLabel *number = courseLabel(QStringLiteral("0") + QString::number(i + 1), card, QStringLiteral("courseCardNumber"),
                                     1.3, true);
        number->setAlignment(Qt::AlignRight | Qt::AlignTop);
        followAppearance(number, [number] {
            setForeground(number, courseColor(number, defaultLook::orangeAccent));
        });
        top->addWidget(number, 1);
        card->body()->addLayout(top);
        card->body()->addWidget(courseLabel(fixed.title, card, QStringLiteral("courseCardTitle"), 1.2, true));
        QLabel *subtitle = courseLabel(fixed.subtitle, card, QStringLiteral("courseCardSubtitle"));
        paintMuted(subtitle);
        card->body()->addWidget(subtitle);
        // Created without text. The pointer goes into _cardStates at the card's own index so that
        // the label can be filled later.
        QLabel *state = courseLabel(QString(), card, QStringLiteral("courseCardState"), 1.0, true);
        card->body()->addWidget(state);
        // Both lists grow together; adding to one alone would pair cards with the wrong state
        // labels.
        _lessonCards.push_back(card);
        _cardStates.push_back(state);
    }
    column->addLayout(_cards);
    QLabel *footnote = courseLabel(
        QStringLiteral("Тренажёр моделирует ситуации. Он не запускает команды на компьютере и не подключается к Codex. "
                       "Для реального проекта используйте вкладку «С Codex»."),
        _dashboardContent, QStringLiteral("courseDashboardFootnote"));
    paintMuted(footnote);
    column->addWidget(footnote);
    column->addStretch(1);
    _dashboard->setWidget(_dashboardContent);
    // placeCards() works from the viewport's width, so the viewport's events, resizes among them,
    // are routed through this object's event filter.
    _dashboard->viewport()->installEventFilter(this);
    // Comes last because it needs the viewport, the content's layout, the grid and the complete
    // list of cards.
    placeCards();
    return _dashboard;
}

// Recomputes the margins on every call but rebuilds the grid only when the number of columns
// changes, which keeps repeated calls during a resize cheap. For the first call to place anything,
// _cardColumns must start with a value that differs from the computed one.
void BrennikShell::placeCards()
{
    const int width = _dashboard->viewport()->width();
    centreColumn(_dashboard, _dashboardContent, kContentWidth, 24);
    // The comparison is strict: a viewport exactly kTwoCardsAbove wide still gets one column.
    const int columns = width > kTwoCardsAbove ? 2 : 1;
    if (columns != _cardColumns) {
        _cardColumns = columns;
        // removeWidget() only takes a card out of the layout. The card stays alive as a child of
        // the content widget and can be added again at its new cell.
        for (QFrame *card : _lessonCards)
            _cards->removeWidget(card);
        // Fills row by row. With two columns the card at index 5 lands in row 2, column 1; with
        // one column it lands in row 5, column 0.
        for (std::size_t i = 0; i < _lessonCards.size(); ++i)
            _cards->addWidget(_lessonCards[i], int(i) / columns, int(i) % columns);
        // Both columns are set even when just one is used. Otherwise, after going from two columns
        // to one, the empty second column would keep its stretch and take half of the width.
        for (int c = 0; c < 2; ++c)
            _cards->setColumnStretch(c, c < columns ? 1 : 0);
    }
}

} // namespace quillon
