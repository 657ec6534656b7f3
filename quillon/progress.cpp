#include "progress.h"

namespace quillon {

QCoro::Task<CourseProgress> ProgressStore::load()
{
    // The stored progress joins here; until then every learner starts fresh.
    co_return CourseProgress{};
}

ProgressController::ProgressController(CourseProgress progress, ProgressStore store, QObject *parent)
    : QObject(parent), _progress(std::move(progress)), _store(std::move(store))
{
}

} // namespace quillon
