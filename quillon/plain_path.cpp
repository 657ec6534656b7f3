#include "plain_path.h"

#include <QDir>
#include <QFileInfo>

namespace quillon {

bool reachedWithoutLinks(const QString &path)
{
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    return !info.isSymLink() && !resolved.isEmpty() && resolved == QDir::cleanPath(info.absoluteFilePath());
}

} // namespace quillon
