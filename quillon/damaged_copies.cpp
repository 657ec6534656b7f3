#include "damaged_copies.h"

#include "strict_json.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillon {

namespace {

QString marker() { return QStringLiteral(".damaged-"); }

// Number and name of each copy, in number order.
std::vector<std::pair<qint64, QString>> numbered(const QString &folder, const QString &stem)
{
    static const TextPattern digits(QStringLiteral("[1-9][0-9]{0,17}"));
    const QString head = stem + marker();
    const QString tail = QStringLiteral(".json");
    std::vector<std::pair<qint64, QString>> found;
    const QStringList names = QDir(folder).entryList({head + QStringLiteral("*") + tail}, QDir::Files | QDir::System);
    for (const QString &name : names) {
        const QString number = name.mid(head.size(), name.size() - head.size() - tail.size());
        if (digits.matches(number))
            found.emplace_back(number.toLongLong(), name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

QStringList damagedCopies(const QString &folder, const QString &stem)
{
    QStringList names;
    for (const auto &[number, name] : numbered(folder, stem))
        names.push_back(name);
    return names;
}

QString nextDamagedCopy(const QString &folder, const QString &stem)
{
    const auto found = numbered(folder, stem);
    const qint64 next = found.empty() ? 1 : found.back().first + 1;
    return QDir(folder).filePath(stem + marker() + QString::number(next) + QStringLiteral(".json"));
}

void trimDamagedCopies(const QString &folder, const QString &stem, int keep)
{
    const auto found = numbered(folder, stem);
    const std::size_t limit = std::size_t(std::max(keep, 0));
    for (std::size_t i = 0; i + limit < found.size(); ++i)
        QFile::remove(QDir(folder).filePath(found[i].second));
}

} // namespace quillon
