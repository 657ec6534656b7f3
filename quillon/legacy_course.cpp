#include "legacy_course.h"

#include "appearance_theme.h"
#include "design.h"
#include "errors.h"
#include "exercises/exercises.h"
#include "home_icons.h"
#include "progress.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

QString css(const QColor &color) { return color.name(QColor::HexArgb); }

void paintMuted(QLabel *label)
{
    followAppearance(label, [label] {
        label->setStyleSheet(QStringLiteral("color: %1;").arg(css(courseColor(label, defaultLook::mutedText))));
    });
}

void paintOnAccent(QLabel *label)
{
    followAppearance(label, [label] {
        label->setStyleSheet(QStringLiteral("color: %1;").arg(css(skinOnAccent(label, QColor(Qt::white)))));
    });
}

QLabel *iconTile(const QString &icon, QRgb colour, QRgb tile, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size + 16, size + 16);
    label->setAlignment(Qt::AlignCenter);
    followAppearance(label, [label, icon, colour, tile, size] {
        label->setPixmap(materialIcon(icon, courseColor(label, colour), size).pixmap(size, size));
        label->setStyleSheet(
            QStringLiteral("background-color: %1; border-radius: 10px;").arg(css(courseColor(label, tile))));
    });
    return label;
}

bool hasType(const Json &card, std::initializer_list<const char *> types)
{
    const auto it = card.find("type");
    if (it == card.end() || !it->is_string())
        return false;
    const std::string &type = it->get_ref<const std::string &>();
    return std::any_of(types.begin(), types.end(), [&type](const char *t) { return type == t; });
}

QString cardTitle(const Json &card, const QString &fallback)
{
    const auto it = card.find("title");
    return it != card.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

QString textOf(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// A column at most `widest` wide, centred in a scroll area.
void centreColumn(QScrollArea *area, QWidget *content, int widest, int padding)
{
    const int side = std::max(padding, (area->viewport()->width() - widest) / 2);
    content->layout()->setContentsMargins(side, padding, side, padding);
}

// A dialog's text field keeps to a number of lines.
void fitLines(QPlainTextEdit *field, int fewest, int most)
{
    const int line = field->fontMetrics().lineSpacing();
    const int frame = 2 * field->frameWidth() + 16;
    field->setMinimumHeight(fewest * line + frame);
    field->setMaximumHeight(most * line + frame);
}

// Cuts a field's text to the limit without splitting a surrogate pair.
void limitLength(QPlainTextEdit *field, qsizetype limit)
{
    const QString text = field->toPlainText();
    if (text.size() <= limit)
        return;
    qsizetype keep = limit;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    const QSignalBlocker block(field);
    field->setPlainText(text.left(keep));
    QTextCursor cursor = field->textCursor();
    cursor.movePosition(QTextCursor::End);
    field->setTextCursor(cursor);
}

QDialog *courseDialog(QWidget *parent, const QString &name, const QString &title, int widest)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    dialog->setMaximumWidth(widest + 40);
    return dialog;
}

} // namespace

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

// ------------------------------------------------------------------ navigation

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
    _entries.push_back(entry(QStringLiteral("navDashboard"), QStringLiteral("Мой маршрут"), QStringLiteral("dashboard"), -1));
    for (std::size_t i = 0; i < lessonTitles().size(); ++i)
        _entries.push_back(entry(QStringLiteral("navLesson%1").arg(i), lessonTitles()[i].title, lessonTitles()[i].icon,
                                 int(i)));
    column->addSpacing(8);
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
    _bar->setRange(0, 8);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    column->addWidget(_bar);
    QLabel *offline = courseLabel(QStringLiteral("Офлайн · версия 0.1"), this, QStringLiteral("courseOffline"), 0.85);
    paintMuted(offline);
    column->addWidget(offline);
    followAppearance(this, [this] { restyle(); });
    refresh(-1, std::vector<bool>(8, false));
}

void CourseNavigation::refresh(int selected, const std::vector<bool> &completed, int trainersPassed)
{
    int count = 0;
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const int position = int(i) - 1;
        QPushButton *button = _entries[i];
        const bool done = position >= 0 && std::size_t(position) < completed.size() && completed[std::size_t(position)];
        count += done ? 1 : 0;
        if (position >= 0)
            button->setText(lessonTitles()[std::size_t(position)].title + (done ? QStringLiteral("   ✓") : QString()));
        button->setProperty("completed", done);
        const bool current = position == selected;
        if (button->property("current").toBool() != current) {
            button->setProperty("current", current);
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
    }
    _footer->setText(QString::number(count) + QStringLiteral(" из 8 занятий завершено"));
    _counts->setText(QStringLiteral("Тренажёров пройдено: ") + QString::number(trainersPassed)
                     + QStringLiteral(" из 8. Занятие засчитывается, когда пройдены тренажёр, приёмка и "
                                      "самостоятельное задание."));
    _bar->setValue(count);
}

void CourseNavigation::restyle()
{
    const QColor ink = courseColor(this, defaultLook::darkInk);
    _tile->setPixmap(materialIcon(QStringLiteral("rocket_launch"), skinOnAccent(this, QColor(Qt::white)), 22).pixmap(22, 22));
    _tile->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 12px;")
                             .arg(css(courseColor(this, defaultLook::orangeAccent))));
    for (QPushButton *button : _entries) {
        button->setIcon(materialIcon(button->property("courseIcon").toString(), ink, 20));
        button->setIconSize(QSize(20, 20));
    }
    _library->setIcon(materialIcon(QStringLiteral("menu_book"), ink, 20));
    _library->setIconSize(QSize(20, 20));
    setStyleSheet(QStringLiteral("QPushButton[courseEntry=\"true\"] { text-align: left; color: %1; padding: 9px 12px; "
                                 "border-radius: 10px; } "
                                 "QPushButton[courseEntry=\"true\"][current=\"true\"] { background-color: %2; "
                                 "font-weight: bold; }")
                      .arg(css(ink), css(courseColor(this, defaultLook::paleGreenStrong))));
}

// ------------------------------------------------------------------ shell

BrennikShell::BrennikShell(const Course &course, ProgressController &controller, QWidget *parent)
    : QWidget(parent), _course(course), _controller(controller)
{
    setObjectName(QStringLiteral("brennikShell"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _side = new QFrame(this);
    _side->setObjectName(QStringLiteral("courseSideColumn"));
    _side->setFixedWidth(kColumnWidth);
    auto *sideLayout = new QVBoxLayout(_side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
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
    _scrim->setObjectName(QStringLiteral("courseScrim"));
    _scrim->setAttribute(Qt::WA_StyledBackground);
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
    refresh();
    applyWidth();
}

BrennikShell::~BrennikShell() = default;

void BrennikShell::buildTopBar(QVBoxLayout *page)
{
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
    _heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_heading, 1);
    _saveState = courseLabel(QString(), _topBar, QStringLiteral("courseSaveState"));
    _saveState->setWordWrap(false);
    row->addWidget(_saveState);
    _appMenu = new QToolButton(_topBar);
    _appMenu->setObjectName(QStringLiteral("courseAppMenu"));
    _appMenu->setToolTip(QStringLiteral("Прогресс и приложение"));
    _appMenu->setPopupMode(QToolButton::InstantPopup);
    _appMenu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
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
    _appMenu->setMenu(menu);
    row->addWidget(_appMenu);
    page->addWidget(_topBar);
}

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
    _cards = new QGridLayout;
    _cards->setSpacing(16);
    for (std::size_t i = 0; i < lessonTitles().size(); ++i) {
        const LessonTitle &fixed = lessonTitles()[i];
        auto *card = new quillon::Panel(defaultLook::white, 18, _dashboardContent);
        card->setObjectName(QStringLiteral("courseLessonCard%1").arg(i));
        card->setProperty("position", int(i));
        card->setCursor(Qt::PointingHandCursor);
        card->installEventFilter(this);
        auto *top = new QHBoxLayout;
        top->addWidget(iconTile(fixed.icon, defaultLook::darkInk, defaultLook::paleGreen, 24, card));
        QLabel *number = courseLabel(QStringLiteral("0") + QString::number(i + 1), card, QStringLiteral("courseCardNumber"),
                                     1.3, true);
        number->setAlignment(Qt::AlignRight | Qt::AlignTop);
        followAppearance(number, [number] {
            number->setStyleSheet(
                QStringLiteral("color: %1;").arg(css(courseColor(number, defaultLook::orangeAccent))));
        });
        top->addWidget(number, 1);
        card->body()->addLayout(top);
        card->body()->addWidget(courseLabel(fixed.title, card, QStringLiteral("courseCardTitle"), 1.2, true));
        QLabel *subtitle = courseLabel(fixed.subtitle, card, QStringLiteral("courseCardSubtitle"));
        paintMuted(subtitle);
        card->body()->addWidget(subtitle);
        QLabel *state = courseLabel(QString(), card, QStringLiteral("courseCardState"), 1.0, true);
        card->body()->addWidget(state);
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
    _dashboard->viewport()->installEventFilter(this);
    placeCards();
    return _dashboard;
}

void BrennikShell::placeCards()
{
    const int width = _dashboard->viewport()->width();
    centreColumn(_dashboard, _dashboardContent, kContentWidth, 24);
    const int columns = width > kTwoCardsAbove ? 2 : 1;
    if (columns != _cardColumns) {
        _cardColumns = columns;
        for (QFrame *card : _lessonCards)
            _cards->removeWidget(card);
        for (std::size_t i = 0; i < _lessonCards.size(); ++i)
            _cards->addWidget(_lessonCards[i], int(i) / columns, int(i) % columns);
        for (int c = 0; c < 2; ++c)
            _cards->setColumnStretch(c, c < columns ? 1 : 0);
    }
}

bool BrennikShell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _dashboard->viewport() && event->type() == QEvent::Resize) {
        placeCards();
    } else if (watched == _hero && event->type() == QEvent::Resize) {
        const int width = _hero->width();
        _heroSide->setVisible(width > kHeroSideAbove);
        QFont font = _heroHeading->font();
        const int size = width < kHeroLargeFrom ? 26 : 36;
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
        if (card && release->button() == Qt::LeftButton &&
            std::find(_lessonCards.begin(), _lessonCards.end(), card) != _lessonCards.end() &&
            card->rect().contains(release->position().toPoint())) {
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

void BrennikShell::applyWidth()
{
    const int available = width();
    const bool column = available >= kColumnFrom;
    _side->setVisible(column);
    _menuButton->setVisible(!column);
    if (column)
        closeDrawer();
    _saveState->setVisible(available > kSaveStateAbove);
    _scrim->setGeometry(rect());
    _drawer->setGeometry(0, 0, std::min(kColumnWidth + 40, available), height());
}

void BrennikShell::openDrawer()
{
    _scrim->setGeometry(rect());
    _drawer->setGeometry(0, 0, std::min(kColumnWidth + 40, width()), height());
    _scrim->show();
    _scrim->raise();
    _drawer->show();
    _drawer->raise();
}

void BrennikShell::closeDrawer()
{
    _drawer->hide();
    _scrim->hide();
}

void BrennikShell::select(int position)
{
    if (position >= int(_course.lessons().size()))
        return;
    _selected = position < 0 ? -1 : position;
    showBody();
    if (_selected >= 0) {
        const QString id = _course.lessons()[std::size_t(_selected)].id();
        _controller.change([id](Progress &progress) { progress.lastLesson = id; });
    } else {
        refresh();
    }
}

bool BrennikShell::lessonCompleted(int position) const
{
    const auto &lessons = _course.lessons();
    if (position < 0 || std::size_t(position) >= lessons.size())
        return false;
    const Lesson &lesson = lessons[std::size_t(position)];
    return _controller.completed(lesson.id(), int(lesson.checks().size()));
}

int BrennikShell::completed() const
{
    int count = 0;
    for (std::size_t i = 0; i < _course.lessons().size(); ++i)
        count += lessonCompleted(int(i)) ? 1 : 0;
    return count;
}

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
    const QString key = QString::number(_selected) + u'-' + QString::number(_generation);
    if (key == _pageKey && _lesson)
        return;
    if (_lesson) {
        _body->removeWidget(_lesson);
        _lesson->hide();
        _lesson->deleteLater();
    }
    _pageKey = key;
    const int position = _selected;
    const int last = int(_course.lessons().size()) - 1;
    auto next = [this, position, last] { select(position >= std::min(7, last) ? -1 : position + 1); };
    _lesson = new LessonPage(_course.lessons()[std::size_t(position)], position, _controller, next, _body);
    _body->addWidget(_lesson);
    _body->setCurrentWidget(_lesson);
}

void BrennikShell::refresh()
{
    const Progress &progress = _controller.progress();
    _heading->setText(_selected < 0 ? QStringLiteral("Учиться через действие")
                                    : QStringLiteral("Занятие ") + QString::number(_selected + 1) + QStringLiteral(" / 8"));
    if (_controller.saving())
        _saveState->setText(QStringLiteral("Сохраняем…"));
    else if (!_controller.saveError())
        _saveState->setText(QStringLiteral("Прогресс на устройстве"));
    else
        _saveState->setText(QStringLiteral("Ошибка сохранения"));
    _banner->setVisible(_controller.saveError().has_value());
    _bannerText->setText(_controller.saveError().value_or(QString()));

    std::vector<bool> done;
    int trainers = 0;
    for (std::size_t i = 0; i < lessonTitles().size(); ++i) {
        done.push_back(lessonCompleted(int(i)));
        if (i < _course.lessons().size() && progress.exercises.contains(_course.lessons()[i].id()))
            ++trainers;
    }
    _columnNavigation->refresh(_selected, done, trainers);
    _drawerNavigation->refresh(_selected, done, trainers);

    _heroButton->setText(progress.exercises.empty() ? QStringLiteral("Попробовать первый запуск")
                                                    : QStringLiteral("Продолжить практику"));
    for (std::size_t i = 0; i < _cardStates.size(); ++i) {
        const QString id = i < _course.lessons().size() ? _course.lessons()[i].id() : QString();
        if (done[i])
            _cardStates[i]->setText(QStringLiteral("✓ Тренажёр и практика завершены"));
        else if (progress.exercises.contains(id))
            _cardStates[i]->setText(QStringLiteral("Тренажёр пройден · практика впереди"));
        else
            _cardStates[i]->setText(QStringLiteral("Открыть ситуацию →"));
    }
}

void BrennikShell::restyle()
{
    const QColor ink = courseColor(this, defaultLook::darkInk);
    _menuButton->setIcon(materialIcon(QStringLiteral("menu"), ink, 22));
    _appMenu->setIcon(materialIcon(QStringLiteral("more_vert"), ink, 22));
    _heroButton->setIcon(materialIcon(QStringLiteral("arrow_forward"), skinAccentBackground(this), 18));
    _heroButton->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; font-weight: bold; "
                                              "padding: 10px 22px; }")
                                   .arg(css(skinOnAccent(this, QColor(Qt::white))), css(skinAccentBackground(this))));
    const QColor background = courseColor(this, defaultLook::warmBackground);
    const QColor white = courseColor(this, defaultLook::white);
    QColor line = ink;
    line.setAlphaF(0.12);
    QColor scrim = QColor(Qt::black);
    scrim.setAlphaF(0.32);
    _side->setStyleSheet(QStringLiteral("#courseSideColumn { background-color: %1; border-right: 1px solid %2; }")
                             .arg(css(white), css(line)));
    _drawer->setStyleSheet(QStringLiteral("#courseDrawer { background-color: %1; }").arg(css(white)));
    _scrim->setStyleSheet(QStringLiteral("#courseScrim { background-color: %1; }").arg(css(scrim)));
    _banner->setStyleSheet(QStringLiteral("#courseSaveBanner { background-color: %1; }")
                               .arg(css(courseColor(this, defaultLook::paleWarmLight))));
    _saveState->setStyleSheet(QStringLiteral("color: %1;").arg(css(courseColor(this, defaultLook::mutedText))));
    _dashboard->viewport()->setAutoFillBackground(false);
    _dashboardContent->setStyleSheet(
        QStringLiteral("#courseDashboardContent { background-color: %1; }").arg(css(background)));
}

QDialog *BrennikShell::library()
{
    QDialog *dialog = courseDialog(this, QStringLiteral("courseLibrary"), QStringLiteral("Памятки · по мере необходимости"),
                                   760);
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
            auto value = [&source](const char *key) {
                const auto it = source.find(key);
                return it == source.end() ? QString() : textOf(*it);
            };
            sources << value("id") + QStringLiteral(" · ") + value("title") + u'\n' + value("url");
        }
    }
    Json sourceCard = Json::object();
    sourceCard["code"] = sources.join(QStringLiteral("\n\n")).toStdString();
    sections->addWidget(new ExpandableSection(QStringLiteral("Источники курса 2.0"), contentCard(sourceCard), content));
    sections->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);
    dialog->resize(760, 560);
    dialog->show();
    return dialog;
}

void BrennikShell::about()
{
    QMessageBox::about(this, QStringLiteral("Зельвора"),
                       QStringLiteral("Зельвора\n0.1 · курс ") + _course.version() +
                           QStringLiteral("\n\nНезависимый учебный тренажёр. Работает офлайн, без аккаунта, телеметрии "
                                          "и встроенного AI. Практика выполняется в вашем Codex. Отметки практики — "
                                          "самооценка, а не проверка файлов агентом."));
}

QDialog *BrennikShell::exportProgress()
{
    const QString text = QString::fromStdString(_controller.progress().toJson().dump(2));
    QDialog *dialog = courseDialog(this, QStringLiteral("courseExportDialog"), QStringLiteral("Перенос прогресса"), 620);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(courseLabel(QStringLiteral("Скопируйте JSON в файл и сохраните его вне приложения. Он содержит "
                                                 "ваши заметки и отметки практики."),
                                  dialog));
    auto *json = new QPlainTextEdit(text, dialog);
    json->setObjectName(QStringLiteral("courseExportJson"));
    json->setReadOnly(true);
    json->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(json, 1);
    QLabel *copied = courseLabel(QStringLiteral("JSON скопирован"), dialog, QStringLiteral("courseExportCopied"));
    copied->hide();
    column->addWidget(copied);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), dialog);
    close->setObjectName(QStringLiteral("courseExportClose"));
    close->setProperty("skin", QStringLiteral("text"));
    auto *copy = new QPushButton(QStringLiteral("Скопировать JSON"), dialog);
    copy->setObjectName(QStringLiteral("courseExportCopy"));
    buttons->addWidget(close);
    buttons->addWidget(copy);
    column->addLayout(buttons);
    auto *hide = new QTimer(dialog);
    hide->setSingleShot(true);
    hide->setInterval(kCopiedMillis);
    connect(hide, &QTimer::timeout, copied, &QLabel::hide);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    connect(copy, &QPushButton::clicked, dialog, [text, copied, hide] {
        QGuiApplication::clipboard()->setText(text);
        copied->show();
        hide->start();
    });
    dialog->resize(620, 520);
    dialog->show();
    return dialog;
}

QDialog *BrennikShell::importProgress()
{
    QDialog *dialog = courseDialog(this, QStringLiteral("courseImportDialog"), QStringLiteral("Восстановить прогресс"), 620);
    auto *column = new QVBoxLayout(dialog);
    column->addWidget(courseLabel(QStringLiteral("Вставьте экспортированный JSON. После проверки он заменит текущие "
                                                 "отметки и заметки. Повреждённый файл не изменит прогресс."),
                                  dialog));
    column->addWidget(courseLabel(QStringLiteral("JSON прогресса"), dialog, {}, 1.0, true));
    auto *field = new QPlainTextEdit(dialog);
    field->setObjectName(QStringLiteral("courseImportText"));
    fitLines(field, 5, 12);
    connect(field, &QPlainTextEdit::textChanged, field, [field] { limitLength(field, kMaxImportLength); });
    column->addWidget(field);
    QLabel *error = courseLabel(QString(), dialog, QStringLiteral("courseImportError"));
    followAppearance(error, [error] {
        error->setStyleSheet(QStringLiteral("color: %1;").arg(css(courseColor(error, defaultLook::orangeAccent))));
    });
    column->addWidget(error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(QStringLiteral("courseImportCancel"));
    cancel->setProperty("skin", QStringLiteral("text"));
    auto *apply = new QPushButton(QStringLiteral("Заменить прогресс"), dialog);
    apply->setObjectName(QStringLiteral("courseImportApply"));
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QPointer<BrennikShell> self(this);
    connect(apply, &QPushButton::clicked, dialog, [self, dialog, field, error] {
        if (!self)
            return;
        try {
            self->_controller.importProgress(field->toPlainText());
        } catch (const UserError &refused) {
            error->setText(refused.text());
            return;
        }
        self->_selected = -1;
        ++self->_generation;
        self->showBody();
        self->refresh();
        dialog->accept();
    });
    // The field with its text goes a moment after the dialog has closed.
    connect(dialog, &QDialog::finished, dialog, [dialog] { QTimer::singleShot(kReleaseMillis, dialog, &QObject::deleteLater); });
    dialog->resize(620, dialog->sizeHint().height());
    dialog->show();
    return dialog;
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
    _shell = new BrennikShell(course, controller);
    _root = new AppearanceApp(appearance, _shell, courseTheme(), kTitle, this);
    layout->addWidget(_root);
    connect(_shell, &BrennikShell::closeRequested, this, &BrennikApp::closeRequested);
}

// ------------------------------------------------------------------ lesson

LessonPage::LessonPage(const Lesson &lesson, int index, ProgressController &controller, std::function<void()> onNext,
                       QWidget *parent)
    : QScrollArea(parent), _lesson(lesson), _index(index), _controller(controller), _onNext(std::move(onNext))
{
    setObjectName(QStringLiteral("lessonPage"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget(this);
    _content->setObjectName(QStringLiteral("lessonContent"));
    auto *column = new QVBoxLayout(_content);
    column->setSpacing(16);
    const LessonTitle fixed = std::size_t(index) < lessonTitles().size() ? lessonTitles()[std::size_t(index)]
                                                                         : LessonTitle{};
    column->addWidget(courseLabel(fixed.title, _content, QStringLiteral("lessonHeading"), 1.9, true));
    column->addWidget(courseLabel(lesson.why(), _content, QStringLiteral("lessonReason"), 1.05));

    auto *segments = new QFrame(_content);
    segments->setObjectName(QStringLiteral("lessonTabs"));
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    _tabs = new QButtonGroup(this);
    _tabs->setExclusive(true);
    const std::pair<const char *, QString> tabs[] = {{"lessonTabTrainer", QStringLiteral("Тренажёр")},
                                                     {"lessonTabPractice", QStringLiteral("С Codex")},
                                                     {"lessonTabWhy", QStringLiteral("Зачем")}};
    int number = 0;
    for (const auto &[name, text] : tabs) {
        auto *button = new QPushButton(text, segments);
        button->setObjectName(QString::fromLatin1(name));
        button->setCheckable(true);
        button->setProperty("segment", number);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _tabs->addButton(button, number++);
        segmentRow->addWidget(button);
    }
    connect(_tabs, &QButtonGroup::idClicked, this, [this](int id) { setTab(id); });
    column->addWidget(segments);
    followAppearance(segments, [segments] {
        const QColor ink = courseColor(segments, defaultLook::darkInk);
        segments->setStyleSheet(
            QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 0; "
                           "padding: 9px 12px; } "
                           "QPushButton[segment=\"0\"] { border-top-left-radius: 18px; border-bottom-left-radius: 18px; } "
                           "QPushButton[segment=\"2\"] { border-top-right-radius: 18px; border-bottom-right-radius: 18px; } "
                           "QPushButton:checked { background-color: %4; font-weight: bold; }")
                .arg(css(courseColor(segments, defaultLook::white)), css(ink), css(courseColor(segments, defaultLook::mutedText)),
                     css(courseColor(segments, defaultLook::paleGreenStrong))));
    });

    buildTrainer(column);
    buildPractice(column);
    buildWhy(column);
    column->addStretch(1);
    setWidget(_content);
    followAppearance(this, [this] {
        viewport()->setAutoFillBackground(false);
        _content->setStyleSheet(QStringLiteral("#lessonContent { background-color: %1; }")
                                    .arg(css(courseColor(this, defaultLook::warmBackground))));
    });
    connect(&_controller, &ProgressController::changed, this, [this] { refresh(); });
    setTab(0);
    refresh();
}

LessonPage::~LessonPage() = default;

void LessonPage::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    centreColumn(this, _content, BrennikShell::kContentWidth, 24);
}

void LessonPage::buildTrainer(QVBoxLayout *column)
{
    _trainer = new QWidget(_content);
    _trainer->setObjectName(QStringLiteral("lessonTrainer"));
    auto *trainer = new QVBoxLayout(_trainer);
    trainer->setContentsMargins(0, 0, 0, 0);
    trainer->setSpacing(16);
    auto *situation = new quillon::Panel(defaultLook::white, 22, _trainer);
    situation->setObjectName(QStringLiteral("lessonExercisePanel"));
    QLabel *caption = courseLabel(QStringLiteral("УЧЕБНАЯ СИТУАЦИЯ"), situation, QStringLiteral("lessonSituation"), 0.85, true);
    followAppearance(caption, [caption] {
        caption->setStyleSheet(QStringLiteral("color: %1;").arg(css(courseColor(caption, defaultLook::orangeAccent))));
    });
    situation->body()->addWidget(caption);
    _exerciseSlot = situation->body();
    makeExercise();
    trainer->addWidget(situation);

    auto *next = new quillon::Panel(defaultLook::paleGreen, 18, _trainer);
    next->setObjectName(QStringLiteral("lessonTrainerPanel"));
    _trainerLine = courseLabel(QString(), next, QStringLiteral("lessonTrainerLine"), 1.0, true);
    next->body()->addWidget(_trainerLine);
    auto *buttons = new QWidget(next);
    auto *flow = new FlowLayout(buttons);
    QPushButton *practice = action(QStringLiteral("Перейти к практике с Codex"), [this] { setTab(1); }, {}, buttons);
    practice->setObjectName(QStringLiteral("lessonGoPractice"));
    flow->addWidget(practice);
    QPushButton *again = action(QStringLiteral("Повторить ситуацию"), [this] { repeat(); }, QStringLiteral("replay"), buttons);
    again->setObjectName(QStringLiteral("lessonRepeat"));
    flow->addWidget(again);
    next->body()->addWidget(buttons);
    trainer->addWidget(next);
    column->addWidget(_trainer);
}

void LessonPage::makeExercise()
{
    if (_exercise) {
        _exerciseSlot->removeWidget(_exercise);
        _exercise->hide();
        _exercise->deleteLater();
    }
    QPointer<LessonPage> self(this);
    const QString id = _lesson.id();
    Exercise exercise{_index, [self, id] {
                          // Solving it again saves nothing.
                          if (!self || self->_controller.progress().exercises.contains(id))
                              return;
                          self->_controller.change([id](Progress &progress) { progress.exercises.insert(id); });
                      }};
    _exercise = exercise.build(_exerciseSlot->parentWidget());
    _exercise->setProperty("exerciseKey", QString(id + u'-' + QString::number(_attempt)));
    _exerciseSlot->addWidget(_exercise);
}

void LessonPage::repeat()
{
    const QString id = _lesson.id();
    _controller.change([id](Progress &progress) { progress.exercises.remove(id); });
    ++_attempt;
    makeExercise();
}

void LessonPage::buildPractice(QVBoxLayout *column)
{
    _practice = new QWidget(_content);
    _practice->setObjectName(QStringLiteral("lessonPractice"));
    auto *practice = new QVBoxLayout(_practice);
    practice->setContentsMargins(0, 0, 0, 0);
    practice->setSpacing(16);
    const QString id = _lesson.id();

    auto *task = new quillon::Panel(defaultLook::white, 22, _practice);
    task->setObjectName(QStringLiteral("lessonAssignmentPanel"));
    task->body()->addWidget(new SectionTitle(
        QStringLiteral("Повторите в настоящем проекте"),
        QStringLiteral("Откройте папку проекта в Codex. Агент работает с файлами и запуском; вы задаёте результат и "
                       "принимаете работу. Здесь мы только готовим поручение. Учебные файлы для сверки и намеренные "
                       "поломки находятся в папке «практикум» рядом с Linux-приложением. Попросите Codex скопировать "
                       "нужный пример в отдельную рабочую папку."),
        task));
    auto *osRow = new QHBoxLayout;
    QLabel *osLabel = courseLabel(QStringLiteral("ОС рабочего компьютера"), task, {}, 1.0, true);
    osLabel->setWordWrap(false);
    osRow->addWidget(osLabel);
    _os = new QComboBox(task);
    _os->setObjectName(QStringLiteral("lessonOs"));
    _os->addItems({QStringLiteral("Linux"), QStringLiteral("macOS"), QStringLiteral("Windows")});
    osRow->addWidget(_os);
    osRow->addStretch(1);
    task->body()->addLayout(osRow);
    connect(_os, &QComboBox::currentTextChanged, this, [this](const QString &os) {
        if (os != _controller.progress().os)
            _controller.change([os](Progress &progress) { progress.os = os; });
    });
    QLabel *assignmentText = courseLabel(assignment(), task, QStringLiteral("lessonAssignment"));
    assignmentText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    followAppearance(assignmentText, [assignmentText] {
        assignmentText->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 10px; padding: 12px;")
                                          .arg(css(courseColor(assignmentText, defaultLook::warmBackground))));
    });
    task->body()->addWidget(assignmentText);
    auto *copyRow = new QHBoxLayout;
    auto *copy = new QPushButton(QStringLiteral("Скопировать поручение"), task);
    copy->setObjectName(QStringLiteral("lessonCopy"));
    followAppearance(copy, [copy] {
        copy->setIcon(materialIcon(QStringLiteral("content_copy"), skinOnAccent(copy, QColor(Qt::white)), 18));
    });
    connect(copy, &QPushButton::clicked, this, [this] { copyAssignment(); });
    copyRow->addWidget(copy);
    _copied = courseLabel(QStringLiteral("Поручение скопировано. Вставьте его в Codex."), task,
                          QStringLiteral("lessonCopied"));
    _copied->hide();
    copyRow->addWidget(_copied);
    copyRow->addStretch(1);
    task->body()->addLayout(copyRow);
    _copiedTimer = new QTimer(this);
    _copiedTimer->setSingleShot(true);
    _copiedTimer->setInterval(kCopiedMillis);
    connect(_copiedTimer, &QTimer::timeout, _copied, &QLabel::hide);
    practice->addWidget(task);

    auto *acceptance = new quillon::Panel(defaultLook::white, 22, _practice);
    acceptance->setObjectName(QStringLiteral("lessonAcceptancePanel"));
    acceptance->body()->addWidget(new SectionTitle(
        QStringLiteral("Приёмка результата"),
        QStringLiteral("Проверьте это в своём приложении. Галочки — ваши отметки; тренажёр не видит внешние файлы."),
        acceptance));
    const QStringList checks = _lesson.checks();
    for (int i = 0; i < checks.size(); ++i) {
        auto *box = new QCheckBox(checks[i], acceptance);
        box->setObjectName(QStringLiteral("lessonCheck%1").arg(i));
        connect(box, &QCheckBox::toggled, this, [this, id, i](bool on) {
            _controller.change([id, i, on](Progress &progress) {
                if (on)
                    progress.checks[id].insert(i);
                else if (OrderedSet<int> *ticked = progress.checks.find(id))
                    ticked->remove(i);
            });
        });
        acceptance->body()->addWidget(box);
        _checks.push_back(box);
    }
    acceptance->body()->addWidget(courseLabel(QStringLiteral("Что проверил и что получилось"), acceptance, {}, 1.0, true));
    _notes = new QPlainTextEdit(acceptance);
    _notes->setObjectName(QStringLiteral("lessonNote"));
    _notes->setPlaceholderText(QStringLiteral("Например: перезапустил, задачи сохранились. Осталась ошибка…"));
    fitLines(_notes, 3, 7);
    if (const QString *note = _controller.progress().notes.find(id))
        _notes->setPlainText(*note);
    connect(_notes, &QPlainTextEdit::textChanged, this, [this] { noteEdited(); });
    acceptance->body()->addWidget(_notes);
    practice->addWidget(acceptance);

    auto *own = new quillon::Panel(defaultLook::white, 22, _practice);
    own->setObjectName(QStringLiteral("lessonChallengePanel"));
    own->body()->addWidget(new SectionTitle(QStringLiteral("Без пошаговой подсказки"), QString(), own));
    for (const Json &card : _lesson.cards()) {
        if (hasType(card, {"challenge"}))
            own->body()->addWidget(contentCard(card, own));
    }
    _challenge = new QCheckBox(QStringLiteral("Выполнил самостоятельное задание и проверил результат"), own);
    _challenge->setObjectName(QStringLiteral("lessonChallenge"));
    connect(_challenge, &QCheckBox::toggled, this, [this, id](bool on) {
        _controller.change([id, on](Progress &progress) {
            if (on)
                progress.challenges.insert(id);
            else
                progress.challenges.remove(id);
        });
    });
    own->body()->addWidget(_challenge);
    _feedback = new FeedbackLine(QString(), false, own);
    _feedback->setObjectName(QStringLiteral("lessonFeedback"));
    own->body()->addWidget(_feedback);
    QPushButton *next = action(_index >= 7 ? QStringLiteral("Вернуться к маршруту") : QStringLiteral("Следующее занятие"),
                               [this] {
                                   if (_onNext)
                                       _onNext();
                               },
                               {}, own);
    next->setObjectName(QStringLiteral("lessonNext"));
    own->body()->addWidget(next, 0, Qt::AlignLeft);
    practice->addWidget(own);
    column->addWidget(_practice);
}

void LessonPage::buildWhy(QVBoxLayout *column)
{
    auto *why = new quillon::Panel(defaultLook::white, 22, _content);
    why->setObjectName(QStringLiteral("lessonWhyTab"));
    why->body()->addWidget(new SectionTitle(QStringLiteral("Что меняется и зачем"), _lesson.goal(), why));
    for (const Json &card : _lesson.cards()) {
        if (hasType(card, {"explain", "steps"}))
            why->body()->addWidget(
                new ExpandableSection(cardTitle(card, QStringLiteral("Подробнее")), contentCard(card), why));
    }
    _why = why;
    column->addWidget(why);
}

void LessonPage::setTab(int tab)
{
    _tab = std::clamp(tab, 0, 2);
    _trainer->setVisible(_tab == 0);
    _practice->setVisible(_tab == 1);
    _why->setVisible(_tab == 2);
    if (QAbstractButton *button = _tabs->button(_tab))
        button->setChecked(true);
}

QString LessonPage::assignment() const
{
    const QString prompt = _lesson.prompt();
    return prompt.isEmpty() ? _lesson.goal() : prompt;
}

void LessonPage::copyAssignment()
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Моя ОС: ") + _controller.progress().os +
                                          QStringLiteral(". Определи фактическое окружение выполнения и доступные "
                                                         "инструменты.\n\n") +
                                          assignment());
    _copied->show();
    _copiedTimer->start();
}

void LessonPage::noteEdited()
{
    limitLength(_notes, Progress::kMaxNoteLength);
    const QString id = _lesson.id();
    const QString text = _notes->toPlainText();
    _controller.change([id, text](Progress &progress) { progress.notes[id] = text; });
}

void LessonPage::refresh()
{
    const Progress &progress = _controller.progress();
    const QString id = _lesson.id();
    _trainerLine->setText(progress.exercises.contains(id) ? QStringLiteral("Тренажёр пройден. Теперь свой проект.")
                                                          : QStringLiteral("Все действия здесь — модель, а не команды "
                                                                           "компьютеру."));
    {
        const QSignalBlocker block(_os);
        _os->setCurrentText(progress.os);
    }
    const OrderedSet<int> *ticked = progress.checks.find(id);
    for (std::size_t i = 0; i < _checks.size(); ++i) {
        const QSignalBlocker block(_checks[i]);
        _checks[i]->setChecked(ticked && ticked->contains(int(i)));
    }
    {
        const QSignalBlocker block(_challenge);
        _challenge->setChecked(progress.challenges.contains(id));
    }
    const bool done = _controller.completed(id, int(_checks.size()));
    _feedback->set(done ? QStringLiteral("Занятие завершено по вашим отметкам: тренажёр, приёмка и самостоятельное "
                                         "задание.")
                        : QStringLiteral("Для завершения нужны тренажёр, все проверки и самостоятельное задание. Можно "
                                         "идти дальше и вернуться позже."),
                   done);
}

} // namespace quillon
