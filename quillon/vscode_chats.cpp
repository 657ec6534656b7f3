#include "vscode_chats.h"

#include "appearance_theme.h"
#include "async.h"
#include "clock.h"
#include "errors.h"
#include "home_icons.h"
#include "json_members.h"
#include "shown_polling.h"

#include <QAction>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <map>

namespace quillon {

namespace {

QString textForm(const Json &value)
{
    if (value.is_null())
        return {};
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

QString statusText(const Json &status)
{
    if (status == Json("completed"))
        return QStringLiteral("завершён");
    if (status == Json("interrupted"))
        return QStringLiteral("прерван");
    if (status == Json("failed"))
        return QStringLiteral("ошибка");
    if (status == Json("inProgress"))
        return QStringLiteral("был в работе");
    return QStringLiteral("нет данных");
}

QString searchableText(const Json &entry)
{
    QStringList texts;
    const Json &messages = jsonAt(entry, "messages");
    if (messages.is_array()) {
        for (const Json &message : messages)
            texts << textForm(jsonAt(message, "text"));
    }
    return (textForm(jsonAt(entry, "name")) + u' ' + texts.join(u' ')).toLower();
}

// At most two lines of the text at this width, broken at a blank where one
// fits, the rest cut with an ellipsis.
QString twoLines(const QFont &font, const QString &text, int width)
{
    const QFontMetrics metrics(font);
    const QString flat = QString(text).replace(u'\n', u' ');
    if (width <= 0 || metrics.horizontalAdvance(flat) <= width)
        return flat;
    int fit = 0;
    while (fit < flat.size() && metrics.horizontalAdvance(flat.left(fit + 1)) <= width)
        ++fit;
    const int blank = flat.lastIndexOf(u' ', fit);
    if (blank > 0)
        fit = blank;
    return flat.left(fit) + u'\n' + metrics.elidedText(flat.mid(fit).trimmed(), Qt::ElideRight, width);
}

// A card that reacts to a click anywhere on it and fits its two-line texts
// to its width.
class ChatCard : public QFrame {
public:
    std::function<void()> clicked;
    std::vector<std::pair<QLabel *, QString>> shortened;
    using QFrame::QFrame;

    void fit()
    {
        for (const auto &[label, text] : shortened) {
            const QString shown = twoLines(label->font(), text, label->width());
            if (shown == label->text())
                continue;
            label->setText(shown);
            label->setFixedHeight(QFontMetrics(label->font()).lineSpacing() * (shown.contains(u'\n') ? 2 : 1) + 2);
        }
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
            clicked();
        QFrame::mouseReleaseEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        fit();
    }
};

QLabel *smallLabel(const QString &text, QWidget *parent, const QString &name)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

} // namespace

QString chatTime(const Json &value)
{
    QDateTime at;
    if (value.is_number()) {
        const double seconds = value.get<double>();
        if (!std::isfinite(seconds))
            return {};
        at = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)));
    } else if (!value.is_null()) {
        at = QDateTime::fromString(textForm(value), Qt::ISODateWithMs);
    }
    if (!at.isValid())
        return {};
    return at.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
}

std::vector<Json> mergedVscodeChats(const Json &snapshotChats, const std::vector<Json> &catalog)
{
    std::vector<Json> merged;
    std::map<QString, std::size_t> at;
    auto place = [&](const Json &entry, bool overlay) {
        const QString id = textForm(jsonAt(entry, "id"));
        const auto found = at.find(id);
        if (found == at.end()) {
            at.emplace(id, merged.size());
            merged.push_back(entry);
            return;
        }
        Json &held = merged[found->second];
        if (!overlay) {
            held = entry;
            return;
        }
        for (auto it = entry.begin(); it != entry.end(); ++it)
            held[it.key()] = it.value();
    };
    if (snapshotChats.is_array()) {
        for (const Json &entry : snapshotChats) {
            if (entry.is_object())
                place(entry, false);
        }
    }
    for (const Json &entry : catalog) {
        if (entry.is_object())
            place(entry, true);
    }
    return merged;
}

bool vscodeChatMatches(const Json &entry, const QString &search)
{
    const QString query = search.trimmed().toLower();
    return query.isEmpty() || searchableText(entry).contains(query);
}

VscodeChats::VscodeChats(Json snapshot, LoadCatalog loadCatalog, OpenHistory openHistory, ContinueChat continueChat,
                         std::function<void()> onContinued, Clock &clock, QWidget *parent)
    : QWidget(parent), _snapshot(std::move(snapshot)), _loadCatalog(std::move(loadCatalog)),
      _openHistory(std::move(openHistory)), _continueChat(std::move(continueChat)),
      _onContinued(std::move(onContinued)), _clock(clock)
{
    setObjectName(QStringLiteral("vscode-chats"));
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Чаты Codex в VS Code"), this);
    title->setObjectName(QStringLiteral("vscode-chats-title"));
    QFont large = title->font();
    large.setBold(true);
    large.setPointSizeF(large.pointSizeF() * 1.4);
    title->setFont(large);
    column->addWidget(title);
    auto *intro = new QLabel(
        QStringLiteral("Выберите чат, чтобы прочитать всю переписку. Продолжение работы доступно отдельной кнопкой."), this);
    intro->setWordWrap(true);
    column->addWidget(intro);
    _checked = smallLabel(QString(), this, QStringLiteral("vscode-chats-checked"));
    column->addWidget(_checked);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("vscode-chats-search"));
    _search->setAccessibleName(QStringLiteral("Поиск чатов"));
    _search->setToolTip(QStringLiteral("Поиск чатов"));
    _search->setPlaceholderText(QStringLiteral("Название или текст переписки"));
    _search->addAction(homeIcon(QStringLiteral("read"), palette().color(QPalette::Text), 18), QLineEdit::LeadingPosition);
    _clear = new QToolButton(_search);
    _clear->setObjectName(QStringLiteral("vscode-chats-clear"));
    _clear->setToolTip(QStringLiteral("Очистить поиск"));
    _clear->setIcon(homeIcon(QStringLiteral("close"), palette().color(QPalette::Text), 16));
    _clear->setAutoRaise(true);
    _clear->setCursor(Qt::ArrowCursor);
    auto *searchRow = new QHBoxLayout(_search);
    searchRow->setContentsMargins(0, 0, 4, 0);
    searchRow->addStretch(1);
    searchRow->addWidget(_clear);
    column->addWidget(_search);

    auto *errorRow = new QHBoxLayout;
    _errorLine = new QLabel(this);
    _errorLine->setObjectName(QStringLiteral("vscode-chats-error"));
    _errorLine->setWordWrap(true);
    _retry = new QPushButton(QStringLiteral("Повторить"), this);
    _retry->setObjectName(QStringLiteral("vscode-chats-retry"));
    _retry->setProperty("skin", QStringLiteral("text"));
    errorRow->addWidget(_errorLine, 1);
    errorRow->addWidget(_retry);
    column->addLayout(errorRow);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("vscode-chats-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);
    _warning = new QLabel(this);
    _warning->setObjectName(QStringLiteral("vscode-chats-warning"));
    _warning->setWordWrap(true);
    _warning->setTextFormat(Qt::PlainText);
    column->addWidget(_warning);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("vscode-chats-empty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignCenter);
    column->addWidget(_empty);

    _list = new QScrollArea(this);
    _list->setObjectName(QStringLiteral("vscode-chats-list"));
    _list->setWidgetResizable(true);
    _list->setFrameShape(QFrame::NoFrame);
    _listBody = new QWidget;
    _listColumn = new QVBoxLayout(_listBody);
    _listColumn->setContentsMargins(0, 0, 0, 0);
    _listColumn->addStretch(1);
    _list->setWidget(_listBody);
    column->addWidget(_list, 1);

    connect(_search, &QLineEdit::textChanged, this, [this] { redraw(); });
    connect(_clear, &QToolButton::clicked, this, [this] { _search->clear(); });
    connect(_retry, &QPushButton::clicked, this, [this] { runDetached(refreshCatalog()); });
    followAppearance(this, [this] { redraw(); });

    if (_loadCatalog) {
        _timer = _clock.createTimer();
        connect(_timer.get(), &Timer::timeout, this, [this] { runDetached(refreshCatalog()); });
        // The catalog is read while the list is in view: at once on being shown, then on the timer.
        pollWhileShown(this, [this](bool shown) {
            if (!shown) {
                _timer->stop();
                return;
            }
            _timer->start(kCatalogRefreshMs, true);
            runDetached(refreshCatalog());
        });
    }
    redraw();
}

VscodeChats::~VscodeChats()
{
    *_alive = false;
    _timer.reset();
}

void VscodeChats::setSnapshot(Json snapshot)
{
    _snapshot = std::move(snapshot);
    redraw();
}

QCoro::Task<> VscodeChats::refreshCatalog()
{
    if (_refreshing || !_loadCatalog)
        co_return;
    _refreshing = true;
    redraw();
    const std::shared_ptr<bool> alive = _alive;
    try {
        LoadCatalog load = _loadCatalog;
        const Json list = co_await load();
        if (!*alive)
            co_return;
        _catalog.clear();
        if (list.is_array()) {
            for (const Json &entry : list)
                _catalog.push_back(entry);
        }
        _error.reset();
    } catch (...) {
        if (*alive)
            _error = QStringLiteral("Не удалось обновить полный каталог. Повторите подключение.");
    }
    if (!*alive)
        co_return;
    _refreshing = false;
    redraw();
}

std::vector<Json> VscodeChats::merged() const
{
    return mergedVscodeChats(jsonAt(_snapshot, "vscode_chats"), _catalog);
}

std::vector<Json> VscodeChats::shown() const
{
    std::vector<Json> matching;
    for (const Json &entry : merged()) {
        if (vscodeChatMatches(entry, _search->text()))
            matching.push_back(entry);
    }
    return matching;
}

void VscodeChats::openChat(const Json &entry)
{
    VscodeHistoryReader::ContinueOperation continuer;
    if (_continueChat) {
        QPointer<VscodeChats> self(this);
        ContinueChat operation = _continueChat;
        continuer = [self, operation](Json chat) -> QCoro::Task<bool> {
            if (!self || !self->isVisible())
                throw UserError(QStringLiteral("Источник чата изменился. Откройте его заново."));
            co_return co_await operation(std::move(chat));
        };
    }
    auto *reader = new VscodeHistoryReader(entry, _openHistory, continuer, _clock);
    QPointer<VscodeChats> self(this);
    connect(reader, &VscodeHistoryReader::finished, this, [self](bool continued) {
        if (continued && self && self->isVisible() && self->_onContinued)
            self->_onContinued();
    });
    Q_EMIT pageRequested(reader);
}

void VscodeChats::redraw()
{
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));
    const AppearanceTheme *theme = appearanceThemeOf(this);
    const QColor errorColor = theme ? theme->scheme.error : QColor(0xFFBA1A1A);

    const Json &checkedAt = jsonAt(_snapshot, "vscode_checked_at");
    _checked->setText(QStringLiteral("Данные проверены: ") + chatTime(checkedAt));
    _checked->setVisible(!checkedAt.is_null());
    // A style sheet set again lays the list out and paints it again: only changes are set.
    const auto setSheet = [](QWidget *widget, const QString &sheet) {
        if (widget->styleSheet() != sheet)
            widget->setStyleSheet(sheet);
    };
    setSheet(_checked, QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
    _clear->setVisible(!_search->text().trimmed().isEmpty());
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _retry->setVisible(_error.has_value());
    _progress->setVisible(_refreshing);
    const Json &warning = jsonAt(_snapshot, "vscode_error");
    _warning->setText(textForm(warning));
    _warning->setVisible(!warning.is_null());
    setSheet(_warning, QStringLiteral("color: %1;").arg(errorColor.name(QColor::HexArgb)));

    const std::vector<Json> all = merged();
    std::vector<Json> matching;
    for (const Json &entry : all) {
        if (vscodeChatMatches(entry, _search->text()))
            matching.push_back(entry);
    }
    if (all.empty())
        _empty->setText(QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список."));
    else if (matching.empty())
        _empty->setText(QStringLiteral("По этому запросу чатов нет."));
    _empty->setVisible(matching.empty());

    // The same chats in the same look keep their cards: cards made anew
    // would lay the page out and paint it again with nothing changed.
    Json drawn = Json::array({skinColor(this, QColor(defaultLook::darkInk)).name(QColor::HexArgb).toStdString(),
                              muted.name(QColor::HexArgb).toStdString(),
                              skinColor(this, QColor(defaultLook::paleGreen)).name(QColor::HexArgb).toStdString(),
                              skinColor(this, QColor(defaultLook::white)).name(QColor::HexArgb).toStdString()});
    for (const Json &entry : matching)
        drawn.push_back(entry);
    std::string signature = drawn.dump();
    if (signature == _cardsDrawn)
        return;
    _cardsDrawn = std::move(signature);
    while (_listColumn->count() > 1) {
        QLayoutItem *item = _listColumn->takeAt(0);
        delete item->widget();
        delete item;
    }
    int at = 0;
    for (const Json &entry : matching)
        _listColumn->insertWidget(at++, makeCard(entry));
}

QWidget *VscodeChats::makeCard(const Json &entry)
{
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    const QColor muted = skinColor(this, QColor(defaultLook::mutedText));
    const QColor surface = skinColor(this, QColor(defaultLook::paleGreen));
    auto *card = new ChatCard(_listBody);
    card->setObjectName(QStringLiteral("vscode-chat-card"));
    card->setProperty("chatId", textForm(jsonAt(entry, "id")));
    card->setCursor(Qt::PointingHandCursor);
    card->setStyleSheet(QStringLiteral("QFrame#vscode-chat-card { background: %1; border-radius: 12px; }")
                            .arg(surface.name(QColor::HexArgb)));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 12, 10);
    auto *icon = new QLabel(card);
    icon->setPixmap(homeIcon(QStringLiteral("bubble"), ink, 22).pixmap(22, 22));
    icon->setFixedSize(36, 36);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: %1; border-radius: 18px;")
                            .arg(skinColor(this, QColor(defaultLook::white)).name(QColor::HexArgb)));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *name = new QLabel(card);
    name->setObjectName(QStringLiteral("vscode-chat-name"));
    name->setTextFormat(Qt::PlainText);
    QFont semiBold = name->font();
    semiBold.setWeight(QFont::DemiBold);
    name->setFont(semiBold);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setText(textForm(jsonAt(entry, "name")));
    card->shortened.emplace_back(name, name->text());
    texts->addWidget(name);
    if (jsonAt(entry, "archived") == Json(true))
        texts->addWidget(smallLabel(QStringLiteral("Архивный чат"), card, QStringLiteral("vscode-chat-archived")));
    const Json &messages = jsonAt(entry, "messages");
    if (messages.is_array() && !messages.empty()) {
        auto *last = new QLabel(card);
        last->setObjectName(QStringLiteral("vscode-chat-last"));
        last->setTextFormat(Qt::PlainText);
        last->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        last->setText(textForm(jsonAt(messages.back(), "text")));
        card->shortened.emplace_back(last, last->text());
        texts->addWidget(last);
    }
    auto *status = smallLabel(QStringLiteral("Последний записанный ход: ") + statusText(jsonAt(entry, "last_turn_status")),
                              card, QStringLiteral("vscode-chat-status"));
    status->setStyleSheet(QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
    texts->addWidget(status);
    if (const QString time = chatTime(jsonAt(entry, "updated_at")); !time.isEmpty()) {
        auto *when = smallLabel(time, card, QStringLiteral("vscode-chat-time"));
        when->setStyleSheet(QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
        texts->addWidget(when);
    }
    row->addLayout(texts, 1);
    auto *arrow = new QLabel(card);
    arrow->setPixmap(homeIcon(QStringLiteral("right"), muted, 18).pixmap(18, 18));
    row->addWidget(arrow);
    const Json copy = entry;
    card->clicked = [this, copy] { openChat(copy); };
    return card;
}

} // namespace quillon
