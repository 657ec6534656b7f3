/*
 * Renders a JSON preview as Russian text in one of three layouts: a mail, a new calendar event, or
 * a managed action as the fallback. The layout is chosen by which members the preview carries,
 * with mail tested first. Lookups yield a null pointer or empty text for what is missing, so an
 * incomplete preview still produces a text. No state is kept between calls; event wording comes
 * from calendarSummary and operation titles from one fixed table.
 */
#include "service_connections/advanced_preview.h"

#include "service_connections/calendar_details.h"

#include <QStringList>

#include <utility>

namespace quillon {

namespace {

// The pointer leads into the object passed in, so it is valid only while that object lives
// unchanged. A member holding JSON null still gives a non-null pointer; use present() where null
// should count as missing.
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool present(const Json *value) { return value && !value->is_null(); }

// A host member as text: texts as they are, anything else in its JSON form,
// nothing for a missing one.
QString shown(const Json *value)
{
    if (!present(value))
        return {};
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    // A number or an object is written as JSON, so a size of 1024 becomes "1024" without any check
    // of its kind.
    return QString::fromStdString(value->dump());
}

// Anything but a text is passed on as an empty name, which matches no table entry and so gets the
// general title.
QString operationLabel(const Json *operation)
{
    return managedOperationTitle(operation && operation->is_string() ? QString::fromStdString(operation->get<std::string>())
                                                                     : QString());
}

QString mailPreview(const Json &preview)
{
    QStringList attachments;
    if (const Json *files = member(preview, "attachment_files"); files && files->is_array()) {
        for (const Json &file : *files) {
            // Entries that are not objects are skipped. An object with name a.pdf, size 1024 and
            // sha256 ab gives "• a.pdf (1024 байт), SHA256 ab".
            if (!file.is_object())
                continue;
            attachments << QStringLiteral("• ") + shown(member(file, "name")) + QStringLiteral(" (")
                               + shown(member(file, "size")) + QStringLiteral(" байт), SHA256 ")
                               + shown(member(file, "sha256"));
        }
    }
    const Json *stage = member(preview, "stage");
    // Only the exact text "send" selects the final-sending sentence; a missing stage or any other
    // value falls to the draft sentence.
    const bool sending = stage && stage->is_string() && stage->get<std::string>() == "send";
    return QStringLiteral("От: ") + shown(member(preview, "from")) + QStringLiteral("\nКому: ")
           + shown(member(preview, "to")) + QStringLiteral("\nТема: ") + shown(member(preview, "subject"))
           + QStringLiteral("\n\n") + shown(member(preview, "text")) + QStringLiteral("\n\nВложения:\n")
           + attachments.join(u'\n') + QStringLiteral("\n\n")
           + (sending ? QStringLiteral("Окончательная отправка письма.")
                      : QStringLiteral("Сайт может сохранить внешний черновик. Отправка подтверждается отдельно."));
}

QString eventPreview(const Json &preview)
{
    const Json *stage = member(preview, "stage");
    const bool saving = stage && stage->is_string() && stage->get<std::string>() == "save";
    return calendarSummary(preview) + u'\n'
           + (saving ? QStringLiteral("Создать событие и отправить приглашения.")
                     : QStringLiteral("Заполнить форму; сохранение подтверждается отдельно."));
}

QString actionPreview(const Json &preview)
{
    const Json *payloadValue = member(preview, "payload");
    // This copy must outlive the event pointer taken from it below. A payload that is missing or
    // not an object becomes an empty one, which simply adds no paragraphs.
    const Json payload = payloadValue && payloadValue->is_object() ? *payloadValue : Json::object();
    const Json *operation = member(preview, "operation");
    // The raw name is kept beside its title because the upload and trash notes further down depend
    // on it.
    const QString name = operation && operation->is_string() ? QString::fromStdString(operation->get<std::string>())
                                                             : QString();
    QStringList paragraphs;
    paragraphs << operationLabel(operation);
    // With present(), an account or destination sent as null leaves out its paragraph instead of
    // printing a bare heading.
    if (const Json *account = member(preview, "account"); present(account))
        paragraphs << QStringLiteral("Аккаунт: ") + shown(account);
    if (const Json *objects = member(preview, "objects"); objects && objects->is_array()) {
        for (const Json &entry : *objects)
            paragraphs << QStringLiteral("• ") + shown(&entry);
    }
    if (const Json *destination = member(preview, "destination"); present(destination))
        paragraphs << QStringLiteral("Папка назначения: ") + shown(destination);
    if (const Json *artifact = member(preview, "artifact"); artifact && artifact->is_object())
        paragraphs << QStringLiteral("Файл: ") + shown(member(*artifact, "name")) + QStringLiteral(" (")
                          + shown(member(*artifact, "size")) + QStringLiteral(" байт)");
    if (name == QLatin1String("files.upload"))
        paragraphs << QStringLiteral("После загрузки файл будет скачан для проверки точного совпадения.");
    if (const Json *event = member(payload, "event"); event && event->is_object())
        paragraphs << calendarSummary(*event);
    // The paragraph appears whenever the member exists, even as null; every value except the text
    // "series" reads as the single event.
    if (const Json *scope = member(payload, "series_scope")) {
        const bool series = scope->is_string() && scope->get<std::string>() == "series";
        paragraphs << QStringLiteral("Удалить: ") + (series ? QStringLiteral("всю серию") : QStringLiteral("это событие"));
    }
    // Matching the ending covers the mail, files and calendar trash operations at once, and also
    // an operation of that form the title table does not know.
    if (name.endsWith(QLatin1String(".trash")))
        paragraphs << QStringLiteral("Только корзина. Безвозвратного удаления нет.");
    return paragraphs.join(QStringLiteral("\n\n"));
}

} // namespace

// Compares the whole name, case included, against the table in order. An unknown or empty name
// gets the general title, so a new operation needs an entry here to be named precisely.
QString managedOperationTitle(const QString &operation)
{
    static const std::pair<const char *, const char *> labels[] = {
        {"mail.move", "Переместить письма"},
        {"mail.trash", "Переместить письма в корзину"},
        {"mail.attachment.download", "Скачать вложение"},
        {"files.move", "Переместить файлы"},
        {"files.trash", "Переместить файлы в корзину"},
        {"files.download", "Скачать файл"},
        {"files.upload", "Загрузить файл"},
        {"calendar.update", "Изменить событие"},
        {"calendar.trash", "Переместить событие в корзину"},
    };
    for (const auto &[name, label] : labels) {
        if (operation == QLatin1String(name))
            return QString::fromUtf8(label);
    }
    return QStringLiteral("Действие с сервисом");
}

QString advancedPreview(const Json &preview)
{
    // The mere existence of "from" decides for mail, whatever its value, so this member must stay
    // out of the other kinds of preview.
    if (member(preview, "from"))
        return mailPreview(preview);
    const Json *recurrence = member(preview, "recurrence");
    // The event layout needs all three members, with recurrence as an object. A change to an
    // existing event that lacks them goes to actionPreview, which reads the event from the
    // payload.
    if (member(preview, "calendar") && member(preview, "title") && recurrence && recurrence->is_object())
        return eventPreview(preview);
    return actionPreview(preview);
}

} // namespace quillon
