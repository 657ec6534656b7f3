/*
 * Shows the course's route as a column of buttons, with the completed count and a progress bar
 * below. A click only emits a signal; the highlighted entry changes when refresh() is called with
 * the new position. Each button carries its state in dynamic properties, which refresh() writes
 * and the painting code reads. refresh() handles changes of progress or selection, while restyle()
 * renews icons and colours when the appearance changes.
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

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::paintMuted;

// The drawer and the column use the same contents and differ here just in object name. The
// appearance callback and the first refresh() come at the end because they use the tile, the
// buttons, the labels and the bar.
CourseNavigation::CourseNavigation(bool inDrawer, QWidget *parent) : QFrame(parent), _inDrawer(inDrawer)
{
    setObjectName(inDrawer ? QStringLiteral("courseDrawerNavigation") : QStringLiteral("courseColumnNavigation"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(14, 18, 14, 14);
    column->setSpacing(4);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    _tile = new QLabel(this);
    _tile->setFixedSize(40, 40);
    _tile->setAlignment(Qt::AlignCenter);
    header->addWidget(_tile);
    auto *names = new QVBoxLayout;
    names->setSpacing(0);
    QLabel *brand = courseLabel(QStringLiteral("Зельвора"), this, QStringLiteral("courseBrand"), 1.2, true);
    // No wrapping, an ignored size hint and a minimum width of 1 let the name be clipped in a
    // narrow column instead of forcing the column wider.
    brand->setWordWrap(false);
    brand->setMinimumWidth(1);
    brand->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(brand);
    QLabel *kicker = courseLabel(QStringLiteral("ПРАКТИКА С CODEX"), this, QStringLiteral("courseBrandKicker"), 0.8);
    paintMuted(kicker);
    names->addWidget(kicker);
    header->addLayout(names, 1);
    column->addLayout(header);
    column->addSpacing(14);

    // The position is captured by value and sent with chosen(): -1 stands for the dashboard, and 0
    // upwards for a lesson's index.
    auto entry = [this, column](const QString &name, const QString &text, const QString &icon, int position) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(name);
        button->setProperty("skin", QStringLiteral("text"));
        button->setProperty("courseEntry", true);
        button->setProperty("courseIcon", icon);
        connect(button, &QPushButton::clicked, this, [this, position] { Q_EMIT chosen(position); });
        column->addWidget(button);
        return button;
    };
    // The dashboard has to be the first entry, because refresh() takes the button at index i for
    // position i - 1.
    _entries.push_back(entry(QStringLiteral("navDashboard"), QStringLiteral("Мой маршрут"), QStringLiteral("dashboard"), -1));
    for (std::size_t i = 0; i < lessonTitles().size(); ++i)
        _entries.push_back(entry(QStringLiteral("navLesson%1").arg(i), lessonTitles()[i].title, lessonTitles()[i].icon,
                                 int(i)));
    column->addSpacing(8);
    // Kept out of _entries, whose indexes stand for positions in the route. entryButtons() adds it
    // back for styling.
    _library = new QPushButton(QStringLiteral("Памятки Codex"), this);
    _library->setObjectName(QStringLiteral("navLibrary"));
    _library->setProperty("skin", QStringLiteral("text"));
    _library->setProperty("courseEntry", true);
    
    connect(_library, &QPushButton::clicked, this, [this] { Q_EMIT libraryRequested(); });
    column->addWidget(_library);
    column->addStretch(1);

    _footer = courseLabel(QString(), this, QStringLiteral("courseFooter"));
    column->addWidget(_footer);
    // What counts toward the eight, so passed trainers show as progress too.
    _counts = courseLabel(QString(), this, QStringLiteral("courseCounts"), 0.85);
    _counts->setWordWrap(true);
    paintMuted(_counts);
    column->addWidget(_counts);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("courseProgressBar"));
    // The 8 here, in the footer texts and in the initial vector is written out and does not follow
    // lessonTitles().size(), so a change in the number of lessons has to touch them all.
    _bar->setRange(0, 8);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    column->addWidget(_bar);
    QLabel *offline = courseLabel(QStringLiteral("Офлайн · версия 0.1"), this, QStringLiteral("courseOffline"), 0.85);
    paintMuted(offline);
    column->addWidget(offline);
    followAppearance(this, [this] { restyle(); });
    // Starts with the dashboard selected and no lesson completed.
    refresh(-1, std::vector<bool>(8, false));
}

// Lessons beyond the end of `completed` count as not done. With selected = 2 and completed =
// {true, false, true}, lessons 0 and 2 get a tick, the count and the bar show 2, and the button at
// index 3 becomes current.
void CourseNavigation::refresh(int selected, const std::vector<bool> &completed, int trainersPassed)
{
    int count = 0;
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const int position = int(i) - 1;
        QPushButton *button = _entries[i];
        // The test for position >= 0 has to come first: the dashboard's -1 would otherwise be cast
        // to a huge index.
        const bool done = position >= 0 && std::size_t(position) < completed.size() && completed[std::size_t(position)];
        count += done ? 1 : 0;
        // The text is rebuilt from the title each time, so ticks do not pile up and a tick
        // disappears when a lesson is no longer done.
        if (position >= 0)
            button->setText(lessonTitles()[std::size_t(position)].title + (done ? QStringLiteral("   ✓") : QString()));
        button->setProperty("completed", done);
        const bool current = position == selected;
        // Repaints an entry only when its state flips. A property that was never set reads as
        // false, so on the first call just the selected entry is painted here.
        if (button->property("current").toBool() != current) {
            button->setProperty("current", current);
            paintEntry(button);
        }
    }
    _footer->setText(QString::number(count) + QStringLiteral(" из 8 занятий завершено"));
    _counts->setText(QStringLiteral("Тренажёров пройдено: ") + QString::number(trainersPassed)
                     + QStringLiteral(" из 8. Занятие засчитывается, когда пройдены тренажёр, приёмка и "
                                      "самостоятельное задание."));
    _bar->setValue(count);
}

// Icons are drawn in a fixed ink colour, so they have to be made again for each look. The tile
// uses the accent colours instead.
void CourseNavigation::restyle()
{
    const QColor ink = courseColor(this, defaultLook::darkInk);
    _tile->setPixmap(materialIcon(QStringLiteral("rocket_launch"), skinOnAccent(this, QColor(Qt::white)), 22).pixmap(22, 22));
    setSurface(_tile, courseColor(this, defaultLook::orangeAccent), 12);
    for (QPushButton *button : _entries) {
        button->setIcon(materialIcon(button->property("courseIcon").toString(), ink, 20));
        button->setIconSize(QSize(20, 20));
    }
    // The library button has no "courseIcon" property and gets its icon separately.
    _library->setIcon(materialIcon(QStringLiteral("menu_book"), ink, 20));
    _library->setIconSize(QSize(20, 20));
    const SkinLook *look = skinLookOf(this);
    for (QPushButton *button : entryButtons()) {
        setForeground(button, ink);
        // Without a skin look the hover fill is left as it was.
        if (look)
            setHoverFill(button, look->accentHover);
        // Painted whatever the state, since the pale fill may have a new colour even though the
        // current entry is the same.
        paintEntry(button);
    }
}

// Works on a copy, so appending the library button does not alter _entries.
std::vector<QPushButton *> CourseNavigation::entryButtons() const
{
    std::vector<QPushButton *> buttons = _entries;
    buttons.push_back(_library);
    return buttons;
}

// An entry of the route: its text to the left, the current one on a pale
// fill and in bold.
void CourseNavigation::paintEntry(QPushButton *button)
{
    // The library button never has "current" set, so it reads as false and stays transparent and
    // in normal weight.
    const bool current = button->property("current").toBool();
    setSurface(button, current ? courseColor(this, defaultLook::paleGreenStrong) : QColor(Qt::transparent), 10);
    setButtonLayout(button, Qt::AlignLeft, QSize(12, 9));
    QFont font = button->font();
    // The font is set only when the weight really changes, which avoids needless font change
    // events and layout work.
    if (font.bold() != current) {
        font.setBold(current);
        button->setFont(font);
    }
}

} // namespace quillon
