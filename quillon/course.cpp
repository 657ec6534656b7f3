/*
 * Loads the practice course from a JSON resource built into the program and answers questions
 * about its lessons. Course::load() registers the resource, reads and parses it, and checks the
 * outer structure, so a malformed asset stops there with a FormatError. Below that level the
 * Lesson methods are lenient: they look into the stored JSON at each call and give empty results
 * for missing or mistyped properties. checks() and prompt() both work on the list that cards()
 * filters.
 */
#include "course.h"

#include "errors.h"
#include "strict_json.h"

#include <QFile>

#include <mutex>

// The asset lives in a static library: its resource registers only when
// something names it. Outside the namespace, as the macro requires.
static void registerCourseResource()
{
    // load() may run more than once; the flag lets the registration happen only the first time,
    // even with several threads.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(course); });
}

namespace quillon {

const QString Course::kAssetPath = QStringLiteral(":/assets/course.json");

namespace {

const QString kUnreadable = QStringLiteral("Не удалось загрузить курс практики");
constexpr std::size_t kMaxAssetBytes = 4 * 1024 * 1024;

QString textOf(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

QString textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? QString() : textOf(*it);
}

// A value as the learner reads it: a text as it is, anything else in its
// JSON form.
QString plainText(const Json &value)
{
    return value.is_string() ? textOf(value) : QString::fromStdString(value.dump());
}

bool hasType(const Json &card, const char *type)
{
    const auto it = card.find("type");
    return it != card.end() && it->is_string() && it->get_ref<const std::string &>() == type;
}

} // namespace

QString Lesson::id() const
{
    return textMember(_object, "id");
}

QString Lesson::goal() const
{
    return textMember(_object, "goal");
}

QString Lesson::why() const
{
    return textMember(_object, "why");
}

std::vector<Json> Lesson::cards() const
{
    std::vector<Json> cards;
    const auto it = _object.find("cards");
    if (it == _object.end() || !it->is_array())
        return cards;
    for (const Json &card : *it) {
        if (card.is_object())
            cards.push_back(card);
    }
    return cards;
}

// Flattens the checklists: with one of three items followed by one of two, the second card's first
// item lands at position 3. Inserting an asset item therefore shifts the positions after it.
QStringList Lesson::checks() const
{
    QStringList checks;
    for (const Json &card : cards()) {
        if (!hasType(card, "checklist"))
            continue;
        const auto items = card.find("items");
        if (items == card.end() || !items->is_array())
            continue;
        // Every item keeps its position, so the numbering of the ticks holds.
        for (const Json &item : *items)
            checks << plainText(item);
    }
    return checks;
}

QString Lesson::prompt() const
{
    QStringList parts;
    for (const Json &card : cards()) {
        if (hasType(card, "prompt"))
            parts << textMember(card, "code");
    }
    return parts.join(QStringLiteral("\n\n"));
}

// The path is taken by value so that the coroutine frame owns it. Nothing is awaited inside; a
// thrown FormatError reaches whoever awaits the task.
QCoro::Task<Course> Course::load(QString assetPath)
{
    registerCourseResource();
    QFile file(assetPath);
    if (!file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("course asset %1 cannot be read").arg(assetPath), kUnreadable);
    // Reads up to one byte beyond the limit, 4194305 in all, so an oversized file reaches the
    // parser as oversized and not as a text cut at the limit.
    const QByteArray bytes = file.read(qint64(kMaxAssetBytes) + 1);
    file.close();

    Course course;
    try {
        course._asset = parseStrictJson(std::string_view(bytes.constData(), std::size_t(bytes.size())), kMaxAssetBytes);
    } catch (const FormatError &e) {
        throw FormatError(QStringLiteral("course asset: ") + e.detail(), kUnreadable);
    }
    if (!course._asset.is_object())
        throw FormatError(QStringLiteral("course asset is not an object"), kUnreadable);
    const auto version = course._asset.find("version");
    if (version == course._asset.end() || !version->is_string())
        throw FormatError(QStringLiteral("course asset: \"version\" is not a text"), kUnreadable);
    course._version = textOf(*version);
    const auto lessons = course._asset.find("lessons");
    if (lessons == course._asset.end() || !lessons->is_array())
        throw FormatError(QStringLiteral("course asset: \"lessons\" is not an array"), kUnreadable);
    // One bad lesson rejects the whole course, whereas cards() just skips a bad card.
    for (const Json &lesson : *lessons) {
        if (!lesson.is_object())
            throw FormatError(QStringLiteral("course asset: a lesson is not an object"), kUnreadable);
        course._lessons.emplace_back(lesson);
    }
    co_return course;
}

} // namespace quillon
