/*
 * Turns the page's JSON records into Russian texts, cards and list rows. Records enter through
 * setConnections and setProposals, which build a card from each, take its title and state text
 * back from the finished card and hand keyed rows to setRows. slotOf then tells which value of a
 * row a role reads, so the slots and the order of values in the rows have to agree. Labels,
 * phases, proposal states and the capability choice are plain functions that keep no state beyond
 * constant tables built on first use.
 */
#include "service_connections/browser_page_model.h"

#include "service_connections/advanced_preview.h"
#include "service_connections/page_parts.h"

namespace quillon {

// ---- label tables and rules ------------------------------------------------------

const std::vector<std::pair<QString, QString>> &browserProviders()
{
    // Built on the first call and kept until the program ends, so a caller may hold on to the
    // returned reference.
    static const std::vector<std::pair<QString, QString>> providers{{QStringLiteral("google"), QStringLiteral("Google")},
                                                                    {QStringLiteral("yandex"), QStringLiteral("Яндекс")},
                                                                    {QStringLiteral("mailru"), QStringLiteral("Mail.ru")}};
    return providers;
}

namespace {

// The one source for names and labels: browserCapabilities takes its order from here and
// browserCapabilityLabel its texts. A key is a service, a dot and a right; chooseBrowserCapability
// relies on that shape when it derives the reading right.
const std::vector<std::pair<QString, QString>> &capabilityTable()
{
    static const std::vector<std::pair<QString, QString>> table{
        {QStringLiteral("mail.read"), QStringLiteral("Читать почту")},
        {QStringLiteral("mail.draft"), QStringLiteral("Готовить черновики")},
        {QStringLiteral("mail.send"), QStringLiteral("Отправлять после моего подтверждения")},
        {QStringLiteral("files.read"), QStringLiteral("Просматривать список файлов на диске")},
        {QStringLiteral("calendar.read"), QStringLiteral("Читать события календаря")},
        {QStringLiteral("calendar.draft"), QStringLiteral("Готовить события в Зельворе")},
        {QStringLiteral("calendar.create"), QStringLiteral("Создавать события после подтверждения")},
        {QStringLiteral("mail.manage"), QStringLiteral("Перемещать письма и отправлять в корзину после подтверждения")},
        {QStringLiteral("mail.attachments"), QStringLiteral("Читать и скачивать вложения после подтверждения")},
        {QStringLiteral("files.download"), QStringLiteral("Скачивать файлы после подтверждения")},
        {QStringLiteral("files.upload"), QStringLiteral("Загружать файлы с проверкой скачиванием после подтверждения")},
        {QStringLiteral("files.manage"), QStringLiteral("Перемещать файлы и отправлять в корзину после подтверждения")},
        {QStringLiteral("calendar.manage"),
         QStringLiteral("Изменять события, участников, повторы и напоминания после подтверждения")}};
    return table;
}

} // namespace

const QStringList &browserCapabilities()
{
    // The lambda runs once, on the first call, and copies the keys in table order, so a right
    // added to the table appears here without a second list to keep in step.
    static const QStringList names = [] {
        QStringList list;
        for (const auto &[name, label] : capabilityTable())
            list << name;
        return list;
    }();
    return names;
}

QString browserCapabilityLabel(const QString &capability)
{
    return pageparts::labelIn(capabilityTable(), capability).value_or(capability);
}

// Works on its own copy in three steps: the switch itself, the rule that advanced rights need
// their service's reading, and three needed-and-dependent pairs. In both rules removal comes
// before the check that adds what is needed; otherwise a dependent right still in the list would
// bring back the very right just switched off. Added names go to the end, so the result does not
// follow the table's order.
QStringList chooseBrowserCapability(QStringList choice, const QString &capability, bool on)
{
    const auto add = [&choice](const QString &name) {
        if (!choice.contains(name))
            choice << name;
    };
    if (on)
        add(capability);
    else
        choice.removeAll(capability);
    // These names repeat keys of the table: an advanced right left out here would neither bring
    // its service's reading nor go with it.
    for (const char *advanced : {"mail.manage", "mail.attachments", "files.download", "files.upload", "files.manage",
                                 "calendar.manage"}) {
        const QString name = QString::fromLatin1(advanced);
        // The part before the dot names the service: "mail.manage" gives "mail.read",
        // "files.upload" gives "files.read".
        const QString reading = name.section(u'.', 0, 0) + QStringLiteral(".read");
        // With files.read switched off, the passes for files.download, files.upload and
        // files.manage remove all three, while mail and calendar rights stay.
        if (capability == reading && !on)
            choice.removeAll(name);
        if (choice.contains(name))
            add(reading);
    }
    // The same order of steps for one dependent right. Switching on files.upload in an empty
    // choice gives files.upload, then files.read from the loop, then files.download from here.
    // Switching off files.download removes files.upload but leaves files.read.
    const auto pair = [&](const QString &needed, const QString &dependent) {
        if (capability == needed && !on)
            choice.removeAll(dependent);
        if (choice.contains(dependent))
            add(needed);
    };
    // No needed right of one pair is the dependent right of another, so a single pass is enough.
    pair(QStringLiteral("files.download"), QStringLiteral("files.upload"));
    // Drafts and sending do not bring mail.read: mail.send switched on in an empty choice gives
    // mail.send and mail.draft.
    pair(QStringLiteral("mail.draft"), QStringLiteral("mail.send"));
    pair(QStringLiteral("calendar.draft"), QStringLiteral("calendar.create"));
    return choice;
}

// A phase other than the two named, an empty one included, asks for a sign-in, so an unfamiliar
// phase is not shown as a saved session.
QString browserPhaseText(const QString &phase)
{
    if (phase == QLatin1String("session_saved"))
        return QStringLiteral("Вход сохранён");
    if (phase == QLatin1String("revoked"))
        return QStringLiteral("Доступ отключён");
    return QStringLiteral("Требуется вход или проверка");
}

// The same state reads differently by stage. For example, prepared at stage send is ready for the
// last check, while prepared at a stage other than send or save still waits to be filled in on the
// site.
QString browserProposalState(const Json &proposal)
{
    using pageparts::text;
    const QString state = text(proposal, "state");
    const QString stage = text(proposal, "stage");
    const bool final = stage == QLatin1String("send") || stage == QLatin1String("save");
    // Has to come before the general completed branch: manage is not one of the final stages, so a
    // finished change would otherwise be described as a filled draft.
    if (stage == QLatin1String("manage") && state == QLatin1String("completed"))
        return QStringLiteral("Результат подтверждён сайтом");
    if (state == QLatin1String("local"))
        return QStringLiteral("Черновик в Зельворе");
    if (state == QLatin1String("prepared"))
        return final ? QStringLiteral("Готово к проверке перед отправкой") : QStringLiteral("Ожидает заполнения на сайте");
    if (state == QLatin1String("completed")) {
        if (final && text(proposal, "operation") == QLatin1String("calendar.create"))
            return QStringLiteral("Создание события подтверждено сайтом");
        if (final)
            return QStringLiteral("Отправка подтверждена сайтом");
        return QStringLiteral("Черновик заполнен на сайте");
    }
    if (state == QLatin1String("reviewed"))
        return QStringLiteral("Проверено владельцем; исход остаётся неизвестным");
    if (state == QLatin1String("expired"))
        return QStringLiteral("Подтверждение истекло");
    // The state unknown has no test of its own and ends here; the text claims neither success nor
    // failure.
    return QStringLiteral("Результат неизвестен — повтора нет");
}

QString browserProposalTitle(const Json &proposal)
{
    const Json *payload = pageparts::member(proposal, "payload");
    // Without a payload object there are no keys to look up, so the title is the one for an empty
    // operation.
    if (!payload || !payload->is_object())
        return managedOperationTitle(QString());
    for (const char *key : {"title", "subject"}) {
        const Json *value = pageparts::member(*payload, key);
        // A null counts as absent, so a payload with a null title is named by its subject, and by
        // its operation when that is null or missing too.
        if (value && !value->is_null())
            return pageparts::shownValue(*value);
    }
    return managedOperationTitle(pageparts::text(*payload, "operation"));
}

// ---- the connections -------------------------------------------------------------------

namespace {

// The order matches the values that setConnections and setProposals put into a row; changing one
// side alone would make a role return the wrong value.
enum Slot { CardSlot, TitleSlot, LineSlot, AccessSlot };

// Serves both models, which pass in their own role numbers. The card role is not a parameter
// because both Role enums start with CardRole at the same number. A result of -1 means that the
// column or role has no value here.
int cardSlot(int column, int role, int title, int line, int access)
{
    if (column != 0)
        return -1;
    if (role == Qt::UserRole + 1)
        return CardSlot;
    if (role == title || role == Qt::DisplayRole)
        return TitleSlot;
    if (role == line)
        return LineSlot;
    if (role == access)
        return AccessSlot;
    return -1;
}

RowCardButton outlined(const char *name, const QString &text, bool enabled)
{
    return {QString::fromLatin1(name), text, QStringLiteral("outlined"), enabled};
}

} // namespace

RowCard BrowserConnectionsModel::card(const Json &connection, const Json &local, bool busy)
{
    using pageparts::text;
    // The local record may be null. Its readings below are guarded by is_object, so the address is
    // then empty and the title falls back to the connection's label.
    const QStringList access = pageparts::texts(connection, "access");
    const bool idle = !busy;
    const QString email = local.is_object() ? text(local, "email") : QString();
    RowCard made;
    // setConnections finds the title and phase lines again by their object names, so a name
    // changed here has to change there too.
    made.lines.push_back(RowCardLine::title(!email.isEmpty() ? email : pageparts::shownText(connection, "label"), 1.3,
                                            QStringLiteral("browserConnectionTitle")));
    made.lines.push_back(
        RowCardLine::line(browserPhaseText(text(connection, "phase")), QStringLiteral("browserConnectionPhase")));
    for (const QString &capability : access)
        made.lines.push_back(
            RowCardLine::line(QStringLiteral("• ") + browserCapabilityLabel(capability), QStringLiteral("browserCapability")));
    // The tick follows the assistant flag, while bound decides whether it can be changed: a record
    // with assistant set but not bound is ticked and disabled. Without a record the box is clear
    // and disabled.
    made.lines.push_back(RowCardLine::check(QStringLiteral("browserAssistant"),
                                            QStringLiteral("Разрешить помощнику этот аккаунт"),
                                            local.is_object() && pageparts::flag(local, "assistant"),
                                            idle && local.is_object() && pageparts::flag(local, "bound")));
    RowCardLine note = RowCardLine::line(QStringLiteral("Чтение и локальные черновики. Каждая отправка подтверждается отдельно."));
    note.indent = 24;
    made.lines.push_back(note);

    // The buttons stand in two rows so that the card stays readable.
    std::vector<RowCardButton> first{
        outlined("browserRelogin", QStringLiteral("Войти заново"), idle),
        outlined("browserCheckAccount", QStringLiteral("Проверить аккаунт"),
                 idle && text(connection, "phase") == QLatin1String("session_saved")),
        outlined("browserChangeAccess", QStringLiteral("Изменить доступ"), idle)};
    // A missing right leaves its buttons out altogether, whereas a busy page keeps them in place
    // but disabled.
    if (access.contains(QStringLiteral("files.read")))
        first.push_back(outlined("browserFiles", QStringLiteral("Диск"), idle));
    if (access.contains(QStringLiteral("calendar.read")))
        first.push_back(outlined("browserCalendar", QStringLiteral("Календарь"), idle));
    if (access.contains(QStringLiteral("mail.read"))) {
        first.push_back(outlined("browserReadMail", QStringLiteral("Читать почту"), idle));
        first.push_back(outlined("browserSearchMail", QStringLiteral("Найти письма"), idle));
    }
    std::vector<RowCardButton> second;
    if (access.contains(QStringLiteral("mail.draft")))
        second.push_back(outlined("browserCompose", QStringLiteral("Написать письмо"), idle));
    if (access.contains(QStringLiteral("calendar.draft")))
        second.push_back(outlined("browserComposeEvent", QStringLiteral("Новое событие"), idle));
    // This entry and the two advanced ones after it depend on the reading right alone, so they
    // appear even when no advanced right was granted.
    if (access.contains(QStringLiteral("mail.read")))
        second.push_back(outlined("browserAdvancedMail", QStringLiteral("Обработка почты"), idle));
    if (access.contains(QStringLiteral("files.read")))
        second.push_back(outlined("browserAdvancedFiles", QStringLiteral("Расширенная работа с диском"), idle));
    if (access.contains(QStringLiteral("calendar.read")))
        second.push_back(outlined("browserAdvancedCalendar", QStringLiteral("Изменение событий"), idle));
    // Stopping is the one action that works beside a running one.
    second.push_back(outlined("browserStop", QStringLiteral("Остановить"), true));
    second.push_back({QStringLiteral("browserDisconnect"), QStringLiteral("Отключить"), QStringLiteral("text"), idle});
    // Neither row can be empty, since the first starts with three fixed buttons and the second
    // ends with two; the proposals card has to test for that.
    made.lines.push_back(RowCardLine::row(std::move(first)));
    made.lines.push_back(RowCardLine::row(std::move(second)));
    return made;
}

void BrowserConnectionsModel::setConnections(const std::vector<Json> &connections, const std::vector<Json> &locals,
                                             bool busy)
{
    std::vector<KeyedRow> next;
    for (std::size_t at = 0; at < connections.size(); ++at) {
        const Json &connection = connections[at];
        // The local records may run short: with three connections and two records, the third
        // connection gets a null Json and a card without an account.
        const Json local = at < locals.size() ? locals[at] : Json();
        const RowCard shown = card(connection, local, busy);
        // The title and phase are read back from the card, so the text roles give the same words
        // that the card shows.
        next.push_back({pageparts::text(connection, "id"),
                        {QVariant::fromValue(shown), shown.text(QStringLiteral("browserConnectionTitle")),
                         shown.text(QStringLiteral("browserConnectionPhase")),
                         pageparts::texts(connection, "access")}});
    }
    setRows(std::move(next));
}

int BrowserConnectionsModel::slotOf(int column, int role) const
{
    return cardSlot(column, role, TitleRole, PhaseRole, AccessRole);
}

// ---- the proposals -----------------------------------------------------------------------

RowCard BrowserProposalsModel::card(const Json &proposal, bool busy)
{
    using pageparts::text;
    const QString state = text(proposal, "state");
    const bool idle = !busy;
    RowCard made;
    made.lines.push_back(RowCardLine::title(browserProposalTitle(proposal), 1.0, QStringLiteral("browserProposalTitle")));
    made.lines.push_back(RowCardLine::line(browserProposalState(proposal), QStringLiteral("browserProposalState")));
    std::vector<RowCardButton> buttons;
    // Review needs an early state and a clear dispatched flag. Once dispatched, a proposal loses
    // the button even if its state still reads approved.
    if ((state == QLatin1String("local") || state == QLatin1String("prepared") || state == QLatin1String("approved"))
        && !pageparts::flag(proposal, "dispatched"))
        buttons.push_back({QStringLiteral("browserReview"), QStringLiteral("Просмотреть и подтвердить"),
                           QStringLiteral("filled"), idle});
    // An unknown outcome offers ways to find out what happened, but no review button and no
    // removal.
    if (state == QLatin1String("unknown")) {
        buttons.push_back(outlined("browserCheckState", QStringLiteral("Проверить состояние"), idle));
        buttons.push_back(outlined("browserReconcile", QStringLiteral("Найти подтверждение на сайте"), idle));
        buttons.push_back(outlined("browserReviewedUnknown", QStringLiteral("Я проверил на сайте"), idle));
    }
    // A local draft that was not dispatched gets both review and removal; a completed, expired or
    // reviewed one gets removal alone.
    if (state == QLatin1String("local") || state == QLatin1String("completed") || state == QLatin1String("expired")
        || state == QLatin1String("reviewed"))
        buttons.push_back({QStringLiteral("browserRemove"), QStringLiteral("Убрать"), QStringLiteral("text"), idle});
    // A dispatched proposal in state prepared or approved matches no branch above, so its card
    // ends after the state line instead of with an empty row.
    if (!buttons.empty())
        made.lines.push_back(RowCardLine::row(std::move(buttons)));
    return made;
}

void BrowserProposalsModel::setProposals(const std::vector<Json> &proposals, bool busy)
{
    std::vector<KeyedRow> next;
    for (const Json &proposal : proposals) {
        const RowCard shown = card(proposal, busy);
        // The empty QVariant fills the access slot, for which proposals have no role.
        next.push_back({pageparts::text(proposal, "id"),
                        {QVariant::fromValue(shown), shown.text(QStringLiteral("browserProposalTitle")),
                         shown.text(QStringLiteral("browserProposalState")), QVariant()}});
    }
    setRows(std::move(next));
}

int BrowserProposalsModel::slotOf(int column, int role) const
{
    // Item roles in Qt are not negative, so -1 keeps the access test from matching.
    return cardSlot(column, role, TitleRole, StateRole, -1);
}

} // namespace quillon
