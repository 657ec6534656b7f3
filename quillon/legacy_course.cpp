/*
 * Builds the frame of the practice course and moves the learner between the dashboard and the page
 * of one lesson. select() sets the position, showBody() swaps the widget in the stack to match,
 * and refresh() rewrites the texts and completion marks from the controller's progress. Changes of
 * progress go to the controller, whose changed signal leads back to refresh(). Widths are handled
 * in applyWidth() and the event filter, colours in restyle(), so each can run again without
 * rebuilding the widgets. The app root at the end sets the shell inside the course theme and
 * passes its close signal on.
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

#include <QDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

using legacy_course_parts::css;
using legacy_course_parts::cardTitle;
using legacy_course_parts::textOf;
using legacy_course_parts::courseDialog;

// The list is built on the first call and shared afterwards. refresh() takes its length, eight, as
// the number of completion marks, even when the course holds fewer lessons.
const std::vector<LessonTitle> &lessonTitles()
{
    static const std::vector<LessonTitle> titles{
        {QStringLiteral("Первый запуск"), QStringLiteral("Файлы → процесс → результат"), QStringLiteral("rocket_launch")},
        {QStringLiteral("Понятная задача"), QStringLiteral("Задача с проверяемым результатом"),
         QStringLiteral("view_agenda")},
        {QStringLiteral("Точка возврата"), QStringLiteral("Зачем нужен коммит"), QStringLiteral("history")},
        {QStringLiteral("Новая функция"), QStringLiteral("Изменить и сохранить прежнее"), QStringLiteral("extension")},
        {QStringLiteral("Данные и копии"), QStringLiteral("Сохранение ещё не резервная копия"),
         QStringLiteral("storage")},
        {QStringLiteral("Поиск ошибки"), QStringLiteral("Найти причину по наблюдениям"), QStringLiteral("bug_report")},
        {QStringLiteral("Публикация"), QStringLiteral("Репозиторий ещё не приложение"), QStringLiteral("public")},
        {QStringLiteral("Самостоятельно"), QStringLiteral("Создать · изменить · исправить"), QStringLiteral("flag")},
    };
    return titles;
}

// ------------------------------------------------------------------ shell

BrennikShell::BrennikShell(const Course &course, ProgressController &controller, QWidget *parent)
    : QWidget(parent), _course(course), _controller(controller)
{
    // The course is copied into the shell, but the controller is kept by reference and must
    // outlive it.
    setObjectName(QStringLiteral("brennikShell"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _side = new QFrame(this);
    _side->setObjectName(QStringLiteral("courseSideColumn"));
    _side->setFixedWidth(kColumnWidth);
    auto *sideLayout = new QVBoxLayout(_side);
    // Left of its border.
    sideLayout->setContentsMargins(0, 0, 1, 0);
    _columnNavigation = new CourseNavigation(false, _side);
    sideLayout->addWidget(_columnNavigation);
    outer->addWidget(_side);

    auto *main = new QWidget(this);
    auto *page = new QVBoxLayout(main);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    buildTopBar(page);

    _banner = new QFrame(main);
    _banner->setObjectName(QStringLiteral("courseSaveBanner"));
    auto *banner = new QHBoxLayout(_banner);
    banner->setContentsMargins(20, 10, 20, 10);
    _bannerText = courseLabel(QString(), _banner, QStringLiteral("courseSaveBannerText"));
    banner->addWidget(_bannerText, 1);
    auto *copy = new QPushButton(QStringLiteral("Скопировать прогресс"), _banner);
    copy->setObjectName(QStringLiteral("courseCopyProgress"));
    copy->setProperty("skin", QStringLiteral("outlined"));
    connect(copy, &QPushButton::clicked, this, [this] { exportProgress(); });
    banner->addWidget(copy);
    page->addWidget(_banner);

    _body = new QStackedWidget(main);
    _body->setObjectName(QStringLiteral("courseBody"));
    _body->addWidget(buildDashboard());
    page->addWidget(_body, 1);
    outer->addWidget(main, 1);

    // The drawer lies over the page with a scrim that closes it.
    _scrim = new QWidget(this);
    // Neither the scrim nor the drawer is put into a layout, which lets them overlap the page;
    // applyWidth() and openDrawer() therefore set their geometry by hand.
    _scrim->setObjectName(QStringLiteral("courseScrim"));
    _scrim->setAttribute(Qt::WA_StyledBackground);
    // The filter goes on after buildDashboard() has run, because eventFilter() dereferences
    // _dashboard first, whatever object is being watched.
    _scrim->installEventFilter(this);
    _scrim->hide();
    _drawer = new QFrame(this);
    _drawer->setObjectName(QStringLiteral("courseDrawer"));
    _drawer->setAttribute(Qt::WA_StyledBackground);
    auto *drawerLayout = new QVBoxLayout(_drawer);
    drawerLayout->setContentsMargins(0, 0, 0, 0);
    _drawerNavigation = new CourseNavigation(true, _drawer);
    drawerLayout->addWidget(_drawerNavigation);
    _drawer->hide();

    // Both navigations lead to the same actions; only the drawer's has to get out of the way
    // first, so the flag is captured by value for each.
    for (CourseNavigation *navigation : {_columnNavigation, _drawerNavigation}) {
        const bool inDrawer = navigation->inDrawer();
        connect(navigation, &CourseNavigation::chosen, this, [this, inDrawer](int position) {
            if (inDrawer)
                closeDrawer();
            select(position);
        });
        connect(navigation, &CourseNavigation::libraryRequested, this, [this, inDrawer] {
            if (inDrawer)
                closeDrawer();
            library();
        });
    }
    connect(&_controller, &ProgressController::changed, this, [this] { refresh(); });
    followAppearance(this, [this] { restyle(); });
    // These two come last because refresh() writes into both navigations, the banner and the
    // dashboard's cards, and applyWidth() shows or hides parts of the frame: all of them must
    // exist by now.
    refresh();
    applyWidth();
}

BrennikShell::~BrennikShell() = default;

void BrennikShell::buildTopBar(QVBoxLayout *page)
{
    // Made under the shell, then reparented to the page's own widget when addWidget() puts it into
    // that widget's layout.
    _topBar = new QFrame(this);
    _topBar->setObjectName(QStringLiteral("courseTopBar"));
    _topBar->setProperty("skin", QStringLiteral("appBar"));
    auto *row = new QHBoxLayout(_topBar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    _menuButton = new QToolButton(_topBar);
    _menuButton->setObjectName(QStringLiteral("courseNavMenu"));
    _menuButton->setToolTip(QStringLiteral("Маршрут"));
    connect(_menuButton, &QToolButton::clicked, this, [this] { openDrawer(); });
    row->addWidget(_menuButton);
    auto *back = new QPushButton(QStringLiteral("На главную"), _topBar);
    back->setObjectName(QStringLiteral("courseBack"));
    back->setProperty("skin", QStringLiteral("text"));
    back->setToolTip(QStringLiteral("Закрыть практику и вернуться на главный экран"));
    setCourseIcon(back, QStringLiteral("arrow_back"));
    connect(back, &QPushButton::clicked, this, [this] { Q_EMIT closeRequested(); });
    row->addWidget(back);
    _heading = courseLabel(QString(), _topBar, QStringLiteral("courseHeading"), 1.2, true);
    _heading->setWordWrap(false);
    // With an ignored width hint the unwrapped heading takes whatever room is left and is cut when
    // there is too little, instead of forcing a minimum width on the whole window.
    _heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_heading, 1);
    _saveState = courseLabel(QString(), _topBar, QStringLiteral("courseSaveState"));
    _saveState->setWordWrap(false);
    row->addWidget(_saveState);
    _appMenu = new QToolButton(_topBar);
    _appMenu->setObjectName(QStringLiteral("courseAppMenu"));
    _appMenu->setToolTip(QStringLiteral("Прогресс и приложение"));
    // The button has no action of its own, so a press opens the menu at once.
    _appMenu->setPopupMode(QToolButton::InstantPopup);
    _appMenu->setProperty("menuIndicator", false);
    auto *menu = new QMenu(_appMenu);
    menu->setObjectName(QStringLiteral("courseAppMenuList"));
    QAction *exporting = menu->addAction(QStringLiteral("Экспорт прогресса"));
    exporting->setObjectName(QStringLiteral("courseExport"));
    QAction *importing = menu->addAction(QStringLiteral("Импорт прогресса"));
    importing->setObjectName(QStringLiteral("courseImport"));
    QAction *about = menu->addAction(QStringLiteral("О приложении"));
    about->setObjectName(QStringLiteral("courseAbout"));
    connect(exporting, &QAction::triggered, this, [this] { exportProgress(); });
    connect(importing, &QAction::triggered, this, [this] { importProgress(); });
    // The about box runs its own loop: opened after the menu has closed.
    connect(about, &QAction::triggered, this, [this] { QTimer::singleShot(0, this, [this] { this->about(); }); });
    // setMenu() doesn't take ownership; the menu is deleted with the button because the button is
    // its parent.
    _appMenu->setMenu(menu);
    row->addWidget(_appMenu);
    page->addWidget(_topBar);
}

// Resizes are only observed and go on to the base class, so the widgets still handle them. A press
// on the scrim and a click on a lesson card are consumed by returning true.
bool BrennikShell::eventFilter(QObject *watched, QEvent *event)
{
    // The viewport is watched, not the scroll area, since its width is what remains for the cards
    // beside a scroll bar.
    if (watched == _dashboard->viewport() && event->type() == QEvent::Resize) {
        placeCards();
    } else if (watched == _hero && event->type() == QEvent::Resize) {
        const int width = _hero->width();
        // The side part needs more than 700 pixels: at 700 it is hidden, at 701 shown. The heading
        // is 26 pixels high up to a width of 499 and 36 from 500 on.
        _heroSide->setVisible(width > kHeroSideAbove);
        QFont font = _heroHeading->font();
        const int size = width < kHeroLargeFrom ? 26 : 36;
        // Setting a font asks for a new layout, which may resize the hero and lead back here, so
        // an unchanged size is left alone.
        if (font.pixelSize() != size) {
            font.setPixelSize(size);
            _heroHeading->setFont(font);
        }
    } else if (watched == _scrim && event->type() == QEvent::MouseButtonPress) {
        closeDrawer();
        return true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto *card = qobject_cast<QFrame *>(watched);
        auto *release = static_cast<QMouseEvent *>(event);
        // A click counts only for the left button, on one of the lesson cards and with the pointer
        // still inside it, so dragging off the card before letting go cancels it as on a button.
        if (card && release->button() == Qt::LeftButton &&
            std::find(_lessonCards.begin(), _lessonCards.end(), card) != _lessonCards.end() &&
            card->rect().contains(release->position().toPoint())) {
            // A card without this property would read as 0 and open the first lesson, so each card
            // in the list needs its own position set.
            select(card->property("position").toInt());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BrennikShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyWidth();
}

// Runs on every resize and once from the constructor. From 980 pixels on the side column is shown
// and the menu button hidden; at 979 it is the other way round, so one way to the lessons remains
// at any width.
void BrennikShell::applyWidth()
{
    const int available = width();
    const bool column = available >= kColumnFrom;
    _side->setVisible(column);
    _menuButton->setVisible(!column);
    // A drawer left open while the window grows would show the navigation twice and keep the scrim
    // over the page.
    if (column)
        closeDrawer();
    _saveState->setVisible(available > kSaveStateAbove);
    _scrim->setGeometry(rect());
    // The drawer is 288 pixels wide (248 + 40), or as wide as the shell where that is narrower. It
    // is set here as well as in openDrawer() so that an open drawer follows the window.
    _drawer->setGeometry(0, 0, std::min(kColumnWidth + 40, available), height());
}

void BrennikShell::openDrawer()
{
    _scrim->setGeometry(rect());
    _drawer->setGeometry(0, 0, std::min(kColumnWidth + 40, width()), height());
    _scrim->show();
    // The scrim is raised before the drawer. In the reverse order it would cover the drawer and
    // take its clicks, closing it instead of choosing a lesson.
    _scrim->raise();
    _drawer->show();
    _drawer->raise();
}

// Harmless when the drawer is already closed, which applyWidth() relies on at each resize of a
// wide window.
void BrennikShell::closeDrawer()
{
    _drawer->hide();
    _scrim->hide();
}

// Any negative position means the dashboard and is stored as -1; a position past the last lesson
// is ignored and leaves the present page as it is.
void BrennikShell::select(int position)
{
    if (position >= int(_course.lessons().size()))
        return;
    _selected = position < 0 ? -1 : position;
    showBody();
    if (_selected >= 0) {
        const QString id = _course.lessons()[std::size_t(_selected)].id();
        // This branch doesn't call refresh() itself but relies on the controller's changed signal,
        // which the constructor connects to it. The id is captured by value, so the function
        // doesn't depend on this call's locals.
        _controller.change([id](Progress &progress) { progress.lastLesson = id; });
    } else {
        refresh();
    }
}

// A position outside the course counts as not completed. refresh() needs this, as it asks for all
// eight titled positions whatever the course's length.
bool BrennikShell::lessonCompleted(int position) const
{
    const auto &lessons = _course.lessons();
    if (position < 0 || std::size_t(position) >= lessons.size())
        return false;
    const Lesson &lesson = lessons[std::size_t(position)];
    // The controller is given the number of the lesson's checks, so completion is judged against
    // the course as loaded.
    return _controller.completed(lesson.id(), int(lesson.checks().size()));
}

int BrennikShell::completed() const
{
    int count = 0;
    for (std::size_t i = 0; i < _course.lessons().size(); ++i)
        count += lessonCompleted(int(i)) ? 1 : 0;
    return count;
}

// Brings the stack in line with _selected. At most one lesson page is held; going to the dashboard
// drops it, so coming back to a lesson builds a fresh page.
void BrennikShell::showBody()
{
    if (_selected < 0) {
        _body->setCurrentWidget(_dashboard);
        _pageKey.clear();
        if (_lesson) {
            // Its own button may still be running.
            _body->removeWidget(_lesson);
            _lesson->hide();
            _lesson->deleteLater();
            _lesson = nullptr;
        }
        return;
    }
    // Position 3 in generation 0 gives "3-0". While the key stays the same the page is kept, with
    // whatever the learner has open in it; a change of either number replaces it.
    const QString key = QString::number(_selected) + u'-' + QString::number(_generation);
    if (key == _pageKey && _lesson)
        return;
    if (_lesson) {
        // The old page may be the caller here, through the `next` function it was given, so it is
        // taken out and hidden now but deleted only once control is back in the event loop.
        _body->removeWidget(_lesson);
        _lesson->hide();
        _lesson->deleteLater();
    }
    _pageKey = key;
    const int position = _selected;
    const int last = int(_course.lessons().size()) - 1;
    // The route ends at position 7 or at the last lesson, whichever comes first, and then returns
    // to the dashboard. With eight lessons, 6 leads to 7 and 7 to -1; with five, 4 already leads
    // to -1.
    auto next = [this, position, last] { select(position >= std::min(7, last) ? -1 : position + 1); };
    _lesson = new LessonPage(_course.lessons()[std::size_t(position)], position, _controller, next, _body);
    _body->addWidget(_lesson);
    _body->setCurrentWidget(_lesson);
}

// Rewrites everything that depends on progress or on the selection, keeping nothing from the last
// run, so it may be called at any time after construction.
void BrennikShell::refresh()
{
    const Progress &progress = _controller.progress();
    _heading->setText(_selected < 0 ? QStringLiteral("Учиться через действие")
                                    : QStringLiteral("Занятие ") + QString::number(_selected + 1) + QStringLiteral(" / 8"));
    // Saving is tested first, so during a new attempt the label says so even if an earlier error
    // is still set. The banner looks at the error alone and stays up meanwhile.
    if (_controller.saving())
        _saveState->setText(QStringLiteral("Сохраняем…"));
    else if (!_controller.saveError())
        _saveState->setText(QStringLiteral("Прогресс на устройстве"));
    else
        _saveState->setText(QStringLiteral("Ошибка сохранения"));
    _banner->setVisible(_controller.saveError().has_value());
    _bannerText->setText(_controller.saveError().value_or(QString()));

    // Holds one mark for each title, not for each lesson. The loop over the cards below indexes it
    // without a check, so there must be no more card labels than titles.
    std::vector<bool> done;
    int trainers = 0;
    for (std::size_t i = 0; i < lessonTitles().size(); ++i) {
        done.push_back(lessonCompleted(int(i)));
        // An id is looked up only where the course has a lesson at this position, since there may
        // be more titles than lessons.
        if (i < _course.lessons().size() && progress.exercises.contains(_course.lessons()[i].id()))
            ++trainers;
    }
    _columnNavigation->refresh(_selected, done, trainers);
    _drawerNavigation->refresh(_selected, done, trainers);

    _heroButton->setText(progress.exercises.empty() ? QStringLiteral("Попробовать первый запуск")
                                                    : QStringLiteral("Продолжить практику"));
    for (std::size_t i = 0; i < _cardStates.size(); ++i) {
        const QString id = i < _course.lessons().size() ? _course.lessons()[i].id() : QString();
        // Completion is tested before the passed trainer because it is the stronger state; in the
        // other order a completed lesson whose trainer is passed would still be shown as having
        // its practice ahead.
        if (done[i])
            _cardStates[i]->setText(QStringLiteral("✓ Тренажёр и практика завершены"));
        else if (progress.exercises.contains(id))
            _cardStates[i]->setText(QStringLiteral("Тренажёр пройден · практика впереди"));
        else
            _cardStates[i]->setText(QStringLiteral("Открыть ситуацию →"));
    }
}

// The icons are made with their colour in them, so they have to be made again whenever the
// appearance changes, together with the surfaces.
void BrennikShell::restyle()
{
    const QColor ink = courseColor(this, defaultLook::darkInk);
    _menuButton->setIcon(materialIcon(QStringLiteral("menu"), ink, 22));
    _appMenu->setIcon(materialIcon(QStringLiteral("more_vert"), ink, 22));
    _heroButton->setIcon(materialIcon(QStringLiteral("arrow_forward"), skinAccentBackground(this), 18));
    // The hero's button swaps the accent pair: the colour meant for text on the accent is its
    // surface, and the accent background colours its text and icon.
    setSurface(_heroButton, skinOnAccent(this, QColor(Qt::white)), 0);
    setForeground(_heroButton, skinAccentBackground(this));
    setButtonLayout(_heroButton, Qt::AlignHCenter, QSize(22, 10));
    const QColor background = courseColor(this, defaultLook::warmBackground);
    const QColor white = courseColor(this, defaultLook::white);
    QColor line = ink;
    // The border is the ink at 12 percent, so it follows the theme without a colour of its own.
    line.setAlphaF(0.12);
    QColor scrim = QColor(Qt::black);
    scrim.setAlphaF(0.32);
    setSurfaceEdges(_side, white, line, Qt::RightEdge);
    setSurface(_drawer, white, 0);
    setSurface(_scrim, scrim, 0);
    setSurface(_banner, courseColor(this, defaultLook::paleWarmLight), 0);
    setForeground(_saveState, courseColor(this, defaultLook::mutedText));
    // Keeps the viewport from filling itself with the palette's colour; the background is given to
    // the content widget instead.
    _dashboard->viewport()->setAutoFillBackground(false);
    setSurface(_dashboardContent, background, 0);
}

QDialog *BrennikShell::library()
{
    QDialog *dialog = courseDialog(this, QStringLiteral("courseLibrary"), QStringLiteral("Памятки · по мере необходимости"),
                                   760);
    // The dialog deletes itself when closed, so the returned pointer is good only until then and a
    // caller that keeps it longer needs a guarded one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dialog);
    auto *head = new QHBoxLayout;
    head->addWidget(courseLabel(QStringLiteral("Памятки · по мере необходимости"), dialog, {}, 1.3, true), 1);
    auto *close = new QToolButton(dialog);
    close->setObjectName(QStringLiteral("courseLibraryClose"));
    close->setToolTip(QStringLiteral("Закрыть"));
    close->setIcon(materialIcon(QStringLiteral("close"), courseColor(this, defaultLook::darkInk), 20));
    connect(close, &QToolButton::clicked, dialog, &QDialog::close);
    head->addWidget(close);
    column->addLayout(head);

    auto *scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 8, 0);
    const Json &asset = _course.asset();
    // The introduction comes before the appendices. A list that is absent or not an array is
    // skipped, and so is an entry that is not an object, so a gap in the asset costs only its own
    // section.
    for (const char *key : {"intro", "appendices"}) {
        const auto list = asset.find(key);
        if (list == asset.end() || !list->is_array())
            continue;
        for (const Json &card : *list) {
            if (!card.is_object())
                continue;
            sections->addWidget(new ExpandableSection(cardTitle(card, QString()), contentCard(card), content));
        }
    }
    QStringList sources;
    if (const auto list = asset.find("sources"); list != asset.end() && list->is_array()) {
        for (const Json &source : *list) {
            if (!source.is_object())
                continue;
            // An absent member reads as empty text, so a source lacking its address still gets its
            // line of id and title.
            auto value = [&source](const char *key) {
                const auto it = source.find(key);
                return it == source.end() ? QString() : textOf(*it);
            };
            // One source takes two lines: id "S1" and title "Guide" give "S1 · Guide", with the
            // address below.
            sources << value("id") + QStringLiteral(" · ") + value("title") + u'\n' + value("url");
        }
    }
    // contentCard() takes a JSON card, so the joined sources are wrapped as one with a single
    // "code" member. The section is added even when the course lists no sources.
    Json sourceCard = Json::object();
    sourceCard["code"] = sources.join(QStringLiteral("\n\n")).toStdString();
    sections->addWidget(new ExpandableSection(QStringLiteral("Источники курса 2.0"), contentCard(sourceCard), content));
    // Takes up the spare height, so collapsed sections stay together at the top.
    sections->addStretch(1);
    // The content gets its layout before it is handed over, as QScrollArea requires; from here on
    // the scroll area owns it.
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    dialog->resize(760, 560);
    dialog->show();
    return dialog;
}

void BrennikShell::about()
{
    // This call returns only when the box is closed. The course version is read from the course,
    // while the application's 0.1 is part of the text and has to be changed by hand.
    QMessageBox::about(this, QStringLiteral("Зельвора"),
                       QStringLiteral("Зельвора\n0.1 · курс ") + _course.version() +
                           QStringLiteral("\n\nНезависимый учебный тренажёр. Работает офлайн, без аккаунта, телеметрии "
                                          "и встроенного AI. Практика выполняется в вашем Codex. Отметки практики — "
                                          "самооценка, а не проверка файлов агентом."));
}

// ------------------------------------------------------------------ app

const QString BrennikApp::kTitle = QStringLiteral("Зельвора · практика с Codex");

BrennikApp::BrennikApp(const Course &course, ProgressController &controller, AppearanceController *appearance,
                       QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("brennikApp"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The shell is made without a parent because it is handed to the appearance root, which is the
    // widget this layout holds.
    _shell = new BrennikShell(course, controller);
    _root = new AppearanceApp(appearance, _shell, courseTheme(), kTitle, this);
    layout->addWidget(_root);
    // Passing the signal on lets the page's host connect to this widget without knowing the shell.
    connect(_shell, &BrennikShell::closeRequested, this, &BrennikApp::closeRequested);
}

} // namespace quillon
