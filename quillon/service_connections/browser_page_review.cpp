// The owner's review of stored proposals: the exact preview and its
// confirmation, following an outcome that is not known, and removing.

#include "service_connections/browser_page.h"

#include "errors.h"
#include "service_connections/advanced_preview.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"

#include <QDialog>
#include <QVBoxLayout>

namespace quillon {

namespace {

using browserpage::shownText;
using browserpage::text;

enum class Kind { managed, calendar, mail };

Kind kindOf(const Json &proposal)
{
    const QString operation = text(proposal, "operation");
    if (operation == QLatin1String("mail.manage") || operation == QLatin1String("files.manage")
        || operation == QLatin1String("calendar.manage"))
        return Kind::managed;
    if (operation == QLatin1String("calendar.create"))
        return Kind::calendar;
    return Kind::mail;
}

bool finalStage(const Json &preview)
{
    const QString stage = text(preview, "stage");
    return stage == QLatin1String("send") || stage == QLatin1String("save");
}

QString reviewTitle(Kind kind, bool final)
{
    if (kind == Kind::managed)
        return QStringLiteral("Подтвердить действие?");
    if (kind == Kind::calendar)
        return final ? QStringLiteral("Создать это событие?") : QStringLiteral("Заполнить событие на сайте?");
    return final ? QStringLiteral("Отправить это письмо?") : QStringLiteral("Заполнить письмо на сайте?");
}

QString confirmText(Kind kind, bool final)
{
    if (kind == Kind::managed)
        return QStringLiteral("Подтвердить");
    if (!final)
        return QStringLiteral("Заполнить на сайте");
    return kind == Kind::calendar ? QStringLiteral("Создать событие") : QStringLiteral("Отправить");
}

QString reviewContent(Kind kind, bool final, const Json &preview)
{
    const Json *attachments = pageparts::member(preview, "attachment_files");
    const bool attached = attachments && attachments->is_array() && !attachments->empty();
    if (kind == Kind::managed || attached)
        return advancedPreview(preview);
    if (kind == Kind::calendar) {
        const Json *zone = pageparts::member(preview, "site_timezone");
        return QStringLiteral("Календарь: ") + shownText(preview, "calendar") + QStringLiteral("\nНазвание: ")
               + shownText(preview, "title") + QStringLiteral("\nНачало: ")
               + BrowserServicesPage::eventMoment(shownText(preview, "start")) + QStringLiteral("\nОкончание: ")
               + BrowserServicesPage::eventMoment(shownText(preview, "end")) + QStringLiteral("\nЗона на сайте: ")
               + (zone && !zone->is_null() ? pageparts::shownValue(*zone)
                                           : QStringLiteral("будет проверена при заполнении"))
               + QStringLiteral("\n\n")
               + (final ? QStringLiteral("Это окончательное подтверждение создания.")
                        : QStringLiteral("Сохранение события вы подтвердите отдельно."));
    }
    return QStringLiteral("От: ") + shownText(preview, "from") + QStringLiteral("\nКому: ") + shownText(preview, "to")
           + QStringLiteral("\nТема: ") + shownText(preview, "subject") + QStringLiteral("\n\n")
           + shownText(preview, "text") + QStringLiteral("\n\n")
           + (final ? QStringLiteral("Это окончательное подтверждение отправки.")
                    : QStringLiteral("Сайт может сохранить черновик. Отправку вы подтвердите отдельно."));
}

QString confirmedNotice(Kind kind, const Json &result)
{
    const bool verified = pageparts::flag(result, "receipt_verified");
    const bool prepared = text(result, "state") == QLatin1String("prepared");
    if (kind == Kind::calendar) {
        if (verified)
            return QStringLiteral("Событие создано и его данные проверены на сайте.");
        return prepared ? QStringLiteral("Форма заполнена. Подтвердите создание отдельно.")
                        : QStringLiteral("Результат требует проверки. Повторного создания не было.");
    }
    if (kind == Kind::mail) {
        if (verified)
            return QStringLiteral("Сайт подтвердил отправку и письмо найдено в «Отправленных». Доставка адресату не "
                                  "подтверждена.");
        return prepared ? QStringLiteral("Письмо заполнено. Просмотрите его перед отправкой.")
                        : QStringLiteral("Проверьте состояние письма. Автоматического повтора нет.");
    }
    if (verified)
        return QStringLiteral("Результат подтверждён.");
    return prepared ? QStringLiteral("Нужно окончательное подтверждение.") : QStringLiteral("Проверьте результат. Повтора нет.");
}

} // namespace

QCoro::Task<> BrowserServicesPage::review(Json proposal)
{
    QPointer<BrowserServicesPage> self(this);
    const Action reviewing = [self, proposal]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        const QString id = text(proposal, "id");
        const QString connection = text(proposal, "connection");
        const Kind kind = kindOf(proposal);
        const Json preview = co_await services->prepareReview(id);
        browserpage::ensureLive(self);
        const bool final = finalStage(preview);
        const QString title = reviewTitle(kind, final);
        const QString content = reviewContent(kind, final, preview);
        const QString confirm = confirmText(kind, final);
        const DialogBuilder build = [title, content, confirm](QWidget *parent) {
            QVBoxLayout *column = nullptr;
            QDialog *made = browserpage::frame(parent, QStringLiteral("browserReviewDialog"), title, &column);
            made->setMinimumWidth(560);
            browserpage::selectableText(content, made, column);
            browserpage::buttons(made, confirm);
            return made;
        };
        const std::optional<bool> answer = co_await self->dialog(build);
        if (answer != true || !browserpage::live(self))
            co_return;
        self->_active = connection;
        const QString digest = text(preview, "digest");
        Json result;
        std::exception_ptr failure;
        try {
            result = co_await services->confirm(id, digest);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self && self->_active == connection)
                self->_active.reset();
            // The card shows what the confirmation left stored.
            if (browserpage::live(self)) {
                try {
                    co_await self->refresh();
                } catch (...) {
                }
            }
            std::rethrow_exception(failure);
        }
        browserpage::ensureLive(self);
        self->_notice = confirmedNotice(kind, result);
        if (self->_active == connection)
            self->_active.reset();
        co_await self->refresh();
    };
    co_await run(reviewing);
}

QCoro::Task<> BrowserServicesPage::checkProposal(Json proposal, bool reconcile)
{
    QPointer<BrowserServicesPage> self(this);
    const Action checking = [self, proposal, reconcile]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        co_await services->check(text(proposal, "id"), reconcile);
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(checking);
}

QCoro::Task<> BrowserServicesPage::reviewUnknown(Json proposal)
{
    QPointer<BrowserServicesPage> self(this);
    const DialogBuilder build = [](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserReviewUnknownDialog"),
                                           QStringLiteral("Вы проверили результат на сайте?"), &column);
        browserpage::selectableText(QStringLiteral("Снять ожидание можно после самостоятельной проверки. Это не объявит "
                                                   "действие выполненным и не повторит его."),
                                    made, column);
        browserpage::buttons(made, QStringLiteral("Проверил — снять ожидание"));
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build);
    if (answer != true || !browserpage::live(self))
        co_return;
    const Action reviewing = [self, proposal]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        co_await services->reviewUnknown(text(proposal, "id"));
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(reviewing);
}

QCoro::Task<> BrowserServicesPage::removeProposal(Json proposal)
{
    QPointer<BrowserServicesPage> self(this);
    const Action removing = [self, proposal]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        co_await services->data()->discard(text(proposal, "id"));
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(removing);
}

} // namespace quillon
