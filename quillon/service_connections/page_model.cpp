/*
 * Turns account records, service registrations and drafts into the Russian wording, button sets
 * and row cards of the connections page. The functions in the rules section take all they need as
 * arguments, and the card builders call them for each line and button. setServices and setDrafts
 * rebuild the whole list from their arguments and pass it to setRows, so no card carries anything
 * over from the call before. Both models answer roles through slotFor, which ties the order of
 * values in a row to the numbers of the roles.
 */
#include "service_connections/page_model.h"

#include "service_connections/page_parts.h"

namespace quillon {

namespace {

// The capability constants are zero-ended UTF-16 text; fromUtf16 reads up to that zero and makes a
// new string on each call.
QString cap(const char16_t *text) { return QString::fromUtf16(text); }

} // namespace

// ---- rules --------------------------------------------------------------------------

QString capabilityLabel(const QString &capability)
{
    using namespace quillon::capability;
    // Built once, on the first call. The same labels serve the bullet lines of an account's rights
    // and its read buttons, so a changed wording shows in both.
    static const std::vector<std::pair<QString, QString>> labels{
        {cap(mailRead), QStringLiteral("Читать почту")},
        {cap(mailDraft), QStringLiteral("Готовить черновики писем в Зельворе")},
        {cap(mailSend), QStringLiteral("Отправлять письма после подтверждения")},
        {cap(calendarRead), QStringLiteral("Читать календарь")},
        {cap(calendarDraft), QStringLiteral("Готовить встречи в Зельворе")},
        {cap(calendarCreate), QStringLiteral("Создавать встречи после подтверждения")},
        {cap(filesRead), QStringLiteral("Просматривать файлы")}};
    return pageparts::labelIn(labels, capability).value_or(QStringLiteral("Неизвестная возможность"));
}

QString draftFieldLabel(const QString &key)
{
    static const std::vector<std::pair<QString, QString>> labels{
        {QStringLiteral("to"), QStringLiteral("Кому")},
        {QStringLiteral("subject"), QStringLiteral("Тема")},
        {QStringLiteral("text"), QStringLiteral("Текст")},
        {QStringLiteral("title"), QStringLiteral("Название")},
        {QStringLiteral("start"), QStringLiteral("Начало (UTC)")},
        {QStringLiteral("end"), QStringLiteral("Окончание (UTC)")}};
    // The raw key is the fallback so that a payload field without a label still appears in the
    // review text instead of being dropped.
    return pageparts::labelIn(labels, key).value_or(key);
}

QString eventMomentLabel(const QDateTime &moment)
{
    // MM is the month and mm the minutes. A moment of 06:07 UTC reads 09:07 where the local zone
    // is three hours ahead, and an invalid moment gives an empty string.
    return moment.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Works on its own copy of the list, so the caller has to take the returned one. The toggle is
// applied first and the dependency of sending on drafting is restored after it.
QStringList toggledCapabilities(QStringList chosen, const QString &capability, bool on)
{
    using namespace quillon::capability;
    if (on) {
        // Ticking a right that is already chosen must not list it twice.
        if (!chosen.contains(capability))
            chosen << capability;
    } else {
        chosen.removeAll(capability);
        // Giving up drafting gives up sending too. Without this the check further down would see
        // sending without drafting and add drafting back, and the untick would have no effect.
        // Unticking mailDraft in {mailRead, mailDraft, mailSend} leaves {mailRead}.
        if (capability == cap(mailDraft))
            chosen.removeAll(cap(mailSend));
        if (capability == cap(calendarDraft))
            chosen.removeAll(cap(calendarCreate));
    }
    // Runs after ticks and unticks alike, so it also completes a list that came in with sending
    // but no drafting. Ticking mailSend in an empty list gives {mailSend, mailDraft}.
    if (chosen.contains(cap(mailSend)) && !chosen.contains(cap(mailDraft)))
        chosen << cap(mailDraft);
    if (chosen.contains(cap(calendarCreate)) && !chosen.contains(cap(calendarDraft)))
        chosen << cap(calendarDraft);
    return chosen;
}

bool serviceCanConnect(const ServiceDefinition &definition, const ServiceRegistration *registration)
{
    // A null registration means that none is known for the provider, and it is tested before it is
    // used. Telegram stays false even with a ready registration.
    return registration && registration->readyFor(definition.provider)
           && definition.provider != ServiceProvider::telegram;
}

QString serviceStatusLine(const ServiceDefinition &definition, const ServiceRegistration *registration)
{
    // Has to come first: serviceCanConnect is false for Telegram, so the last return would call it
    // not set up by the developer.
    if (definition.provider == ServiceProvider::telegram)
        return QStringLiteral("Подключение Telegram выполняется на поддерживаемом компьютере");
    // Only a registration that is missing or not ready gets this explanation. Once it is ready,
    // the provider falls through to the common lines and reads as not connected.
    if (definition.provider == ServiceProvider::mailru && !(registration && registration->readyFor(ServiceProvider::mailru)))
        return QStringLiteral("Разработчику нужно подтвердить почтовый OAuth с PKCE. Обычный вход в профиль не даёт "
                              "доступа к письмам.");
    return serviceCanConnect(definition, registration) ? QStringLiteral("Не подключено")
                                                       : QStringLiteral("Подключение ещё не настроено разработчиком");
}

QString accountAccessLine(const Json &account, qint64 nowMillis)
{
    const QString expired = QStringLiteral("Доступ закончился. Подключите аккаунт заново.");
    // A pending refresh outranks the expiry time, so such an account reads as expired even if its
    // time lies in the future.
    if (pageparts::flag(account, "refresh_pending"))
        return expired;
    // A missing or non-integer time becomes 0, which also fails the check for a positive time in
    // the android case.
    const qint64 expires = pageparts::integer(account, "expires").value_or(0);
    const bool android = pageparts::text(account, "authorization_mode") == QLatin1String("google_android");
    // For google_android any positive time is enough, because that access is renewed when it is
    // used. With nowMillis 2000 and expires 1500 an ordinary account has expired, while a
    // google_android one is still connected.
    if (expires > nowMillis || (android && expires > 0))
        return QStringLiteral("Аккаунт подключён на этом устройстве");
    return expired;
}

DraftCardView draftCardView(const QString &state)
{
    const QString unknown = QStringLiteral("Результат неизвестен — автоматический повтор запрещён");
    // Only this state offers the review and the deletion of a draft; the other states have their
    // own buttons or none.
    if (state == QLatin1String("draft"))
        return {QStringLiteral("Черновик — ещё не отправлен"), {DraftButton::review, DraftButton::discardDraft}};
    // The outcome is open here, so the buttons only check or settle it and none of them repeats
    // the action.
    if (state == QLatin1String("unknown"))
        return {unknown, {DraftButton::checkUnknown, DraftButton::ownerReview}};
    if (state == QLatin1String("accepted"))
        return {QStringLiteral("Принято сервисом"), {DraftButton::discardResult}};
    // Checked by the owner and final: it may leave the record like an accepted one.
    if (state == QLatin1String("owner_reviewed_unknown"))
        return {QStringLiteral("Проверено владельцем; результат не установлен"), {DraftButton::discardResult}};
    // A state that is empty or not listed above shows the same sentence as "unknown" but gets no
    // buttons, so nothing can be started from a state these rules do not cover.
    return {unknown, {}};
}

QString draftButtonText(DraftButton button)
{
    // There is no default branch, so a compiler with switch warnings on can point out a new
    // enumerator that has no text here. draftButtonName needs the same addition.
    switch (button) {
    case DraftButton::review: return QStringLiteral("Просмотреть");
    case DraftButton::discardDraft: return QStringLiteral("Удалить черновик");
    case DraftButton::checkUnknown: return QStringLiteral("Проверить результат");
    case DraftButton::ownerReview: return QStringLiteral("Я проверил в сервисе");
    case DraftButton::discardResult: return QStringLiteral("Убрать результат");
    }
    return {};
}

QString reviewText(const QString &accountLabel, const Json &payload)
{
    QStringList entries{QStringLiteral("Аккаунт: ") + accountLabel};
    if (payload.is_object()) {
        // Every entry is shown, nested values in their JSON form. A payload that is not an object
        // leaves just the account line. For an account "Работа" and a subject "Отчёт" the text is
        // "Аккаунт: Работа", a blank line, then "Тема: Отчёт".
        for (const auto &[key, value] : payload.items())
            entries << draftFieldLabel(QString::fromStdString(key)) + QStringLiteral(": ") + pageparts::shownValue(value);
    }
    return entries.join(QStringLiteral("\n\n"));
}

QString draftButtonName(DraftButton button)
{
    // These names identify the buttons on the card and are kept apart from draftButtonText, so the
    // visible wording can change without renaming a part.
    switch (button) {
    case DraftButton::review: return QStringLiteral("draftReview");
    case DraftButton::discardDraft: return QStringLiteral("draftDiscard");
    case DraftButton::checkUnknown: return QStringLiteral("draftCheckUnknown");
    case DraftButton::ownerReview: return QStringLiteral("draftOwnerReview");
    case DraftButton::discardResult: return QStringLiteral("draftDiscardResult");
    }
    return {};
}

// ---- the service cards -------------------------------------------------------------

namespace {

// Positions in the value list of a row. The lists built in setServices and setDrafts must keep
// this order, with the card first.
enum Slot { CardSlot, FirstSlot, SecondSlot, ThirdSlot };

// Maps a role to a position for both models. The offsets repeat the Role enums of the two classes:
// UserRole + 1 is CardRole in both, and UserRole + 2 is TitleRole in one and StateRole in the
// other. A new role needs a case here and a value in each row.
int slotFor(int column, int role)
{
    if (column != 0)
        return -1;
    if (role == Qt::UserRole + 1)
        return CardSlot;
    if (role == Qt::DisplayRole || role == Qt::UserRole + 2)
        return FirstSlot;
    if (role == Qt::UserRole + 3)
        return SecondSlot;
    if (role == Qt::UserRole + 4)
        return ThirdSlot;
    return -1;
}

// The block of one account inside its service's card: a rule above it, then
// its lines closer together than the card's own.
void addAccountBlock(RowCard &card, const Json &account, qint64 nowMillis, bool busy)
{
    constexpr int kGap = 4;
    const QString id = pageparts::text(account, "id");
    // The account id in each name keeps the parts of two accounts apart inside one service's card.
    const auto part = [&id](const char *name) { return ServiceCardsModel::accountPart(id, QString::fromLatin1(name)); };
    card.lines.push_back(RowCardLine::divider());
    // shownText is used here, so a label that is not a string still shows in its JSON form, for
    // example 42 as "42", where text would give an empty line.
    RowCardLine label = RowCardLine::line(pageparts::shownText(account, "label"), part("serviceLabel"), kGap);
    label.bold = true;
    card.lines.push_back(label);
    card.lines.push_back(RowCardLine::line(accountAccessLine(account, nowMillis), part("serviceAccess"), kGap));
    // The condition below repeats the android case of accountAccessLine, so this note stands only
    // under a line that says the account is connected. Change the two together.
    const qint64 expires = pageparts::integer(account, "expires").value_or(0);
    if (pageparts::text(account, "authorization_mode") == QLatin1String("google_android") && expires > 0
        && !pageparts::flag(account, "refresh_pending"))
        card.lines.push_back(RowCardLine::line(QStringLiteral("Системный доступ Google обновляется при обращении. Отключение "
                                                              "отзывает все права Зельворы для этого Google аккаунта."),
                                               part("serviceAndroid"), kGap));
    // Entries that are not strings are skipped. A right that the label table does not know keeps
    // its bullet, with the fallback label.
    const QStringList capabilities = pageparts::texts(account, "capabilities");
    for (const QString &capability : capabilities)
        card.lines.push_back(
            RowCardLine::line(QStringLiteral("• ") + capabilityLabel(capability), part("serviceCapability"), kGap));
    // Anything but a stored true leaves the box unticked, and the box cannot be changed while the
    // page is busy.
    card.lines.push_back(RowCardLine::check(part("serviceAssistant"),
                                            QStringLiteral("Разрешить помощнику использовать этот аккаунт"),
                                            pageparts::flag(account, "assistant_allowed"), !busy, kGap));
    RowCardLine note = RowCardLine::line(QStringLiteral("Только выбранные выше права чтения и подготовки. Каждая отправка "
                                                        "требует вашего подтверждения."),
                                         QString(), kGap);
    note.indent = 24;
    card.lines.push_back(note);

    std::vector<RowCardButton> buttons;
    // Each button of the block goes through here, so busy disables all of them, the one that
    // disconnects included.
    const auto add = [&](const QString &text, const QString &name, const char *skin) {
        buttons.push_back({ServiceCardsModel::accountPart(id, name), text, QString::fromLatin1(skin), !busy});
    };
    // This list fixes the order of the read buttons, mail then calendar then files, whatever order
    // the account stores its rights in. The capability in the name tells the read buttons of one
    // account apart.
    for (const char16_t *readable : {capability::mailRead, capability::calendarRead, capability::filesRead}) {
        const QString name = cap(readable);
        if (capabilities.contains(name))
            add(capabilityLabel(name), QStringLiteral("serviceRead-") + name, "outlined");
    }
    // The drafting right alone brings this button. The sending right adds none of its own, since
    // sending starts from a draft.
    if (capabilities.contains(cap(capability::mailDraft)))
        add(QStringLiteral("Подготовить письмо"), QStringLiteral("serviceComposeMail"), "outlined");
    if (capabilities.contains(cap(capability::calendarDraft)))
        add(QStringLiteral("Подготовить встречу"), QStringLiteral("serviceComposeEvent"), "outlined");
    // Added for every account, so the row is never empty and an account without rights can still
    // be disconnected.
    add(QStringLiteral("Отключить"), QStringLiteral("serviceDisconnect"), "text");
    card.lines.push_back(RowCardLine::row(std::move(buttons), kGap));
}

} // namespace

QString ServiceCardsModel::accountPart(const QString &accountId, const QString &part)
{
    return accountId + QLatin1Char('/') + part;
}

// Reads the accounts through pointers that must not be null and need to live only for the call.
// The order in which lines are pushed is the order on the card.
RowCard ServiceCardsModel::card(const ServiceDefinition &definition, const std::vector<const Json *> &accounts,
                                const ServiceRegistration *registration, qint64 nowMillis, bool busy)
{
    RowCard made;
    made.lines.push_back(RowCardLine::title(definition.title, 1.3, QStringLiteral("serviceTitle")));
    made.lines.push_back(RowCardLine::line(definition.subtitle, QStringLiteral("serviceSubtitle")));
    // With at least one account the access lines of the blocks take over, and the card has no part
    // named serviceStatus.
    if (accounts.empty())
        made.lines.push_back(RowCardLine::line(serviceStatusLine(definition, registration), QStringLiteral("serviceStatus")));
    for (const Json *account : accounts)
        addAccountBlock(made, *account, nowMillis, busy);
    const bool telegram = definition.provider == ServiceProvider::telegram;
    // Telegram keeps its label whether or not it has accounts; for the others the label depends on
    // whether this would be the first account.
    const QString label = telegram          ? QStringLiteral("Настроить Telegram")
                          : accounts.empty() ? QStringLiteral("Подключить ") + definition.title
                                             : QStringLiteral("Подключить ещё / изменить права");
    // Adding a further account needs a ready registration just as the first one does.
    made.lines.push_back(RowCardLine::row({{QStringLiteral("serviceConnect"), label, QStringLiteral("filled"),
                                            !telegram && serviceCanConnect(definition, registration) && !busy}}));
    return made;
}

// Goes by the catalog and not by the accounts: a service without accounts still gets a card, and
// an account whose provider is not in the catalog is not shown.
void ServiceCardsModel::setServices(const std::vector<Json> &accounts, const Registrations &registrations,
                                    qint64 nowMillis, bool busy)
{
    std::vector<KeyedRow> next;
    for (const ServiceDefinition &definition : serviceCatalog()) {
        // Points into the caller's vector, which outlives these pointers because they are used
        // only within this loop.
        std::vector<const Json *> own;
        QStringList ids;
        for (const Json &account : accounts) {
            if (pageparts::text(account, "provider") == definition.id()) {
                own.push_back(&account);
                ids << pageparts::text(account, "id");
            }
        }
        // A provider without an entry becomes a null registration, which the rules above read as
        // not ready to connect.
        const auto found = registrations.find(definition.provider);
        const ServiceRegistration *registration = found == registrations.end() ? nullptr : &found->second;
        const RowCard shown = card(definition, own, registration, nowMillis, busy);
        // The values follow Slot: card, title, status, account ids. The status is read back from
        // the finished card, so the role and the card cannot disagree.
        next.push_back({definition.id(),
                        {QVariant::fromValue(shown), definition.title, shown.text(QStringLiteral("serviceStatus")), ids}});
    }
    setRows(std::move(next));
}

int ServiceCardsModel::slotOf(int column, int role) const { return slotFor(column, role); }

// ---- the drafts --------------------------------------------------------------------

RowCard ServiceDraftsModel::card(const Json &draft, bool busy)
{
    RowCard made;
    made.paddingTop = 10;
    made.paddingBottom = 10;
    // Any operation other than mail.send, a missing one included, is titled as a meeting.
    made.lines.push_back(RowCardLine::title(pageparts::text(draft, "operation") == QLatin1String("mail.send")
                                                ? QStringLiteral("Письмо")
                                                : QStringLiteral("Встреча"),
                                            1.0, QStringLiteral("draftTitle")));
    // A missing state reads as an empty string and so ends up in the last case of draftCardView:
    // result unknown, no buttons.
    const DraftCardView view = draftCardView(pageparts::text(draft, "state"));
    made.lines.push_back(RowCardLine::line(view.stateLine, QStringLiteral("draftState")));
    std::vector<RowCardButton> buttons;
    for (const DraftButton kind : view.buttons)
        buttons.push_back({draftButtonName(kind), draftButtonText(kind), QStringLiteral("text"), !busy});
    // States without buttons get no row at all, not an empty one.
    if (!buttons.empty())
        made.lines.push_back(RowCardLine::row(std::move(buttons)));
    return made;
}

void ServiceDraftsModel::setDrafts(const std::vector<Json> &drafts, bool busy)
{
    std::vector<KeyedRow> next;
    for (const Json &draft : drafts) {
        const RowCard shown = card(draft, busy);
        // Collected from the finished card, so ButtonsRole lists exactly what is shown. A draft in
        // the state "draft" gives "Просмотреть" and "Удалить черновик".
        QStringList texts;
        for (const RowCardLine &line : shown.lines) {
            for (const RowCardButton &button : line.buttons)
                texts << button.text;
        }
        // The empty last value fills ThirdSlot, for which this model has no role of its own, so
        // that rows of both models have four values.
        next.push_back({pageparts::text(draft, "id"),
                        {QVariant::fromValue(shown), shown.text(QStringLiteral("draftState")), texts, QVariant()}});
    }
    setRows(std::move(next));
}

int ServiceDraftsModel::slotOf(int column, int role) const
{
    // The state line answers the display role too.
    if (column == 0 && role == Qt::DisplayRole)
        return FirstSlot;
    return slotFor(column, role);
}

} // namespace quillon
