/*
 * Caps Qt's global thread pool: a limit of 16 becomes 2, 1 stays 1.
 */
#include "paint_threads.h"

#include <QThreadPool>

#include <algorithm>

namespace quillon {

void limitPaintThreads()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::min(pool->maxThreadCount(), kPaintThreads));
}

} // namespace quillon
