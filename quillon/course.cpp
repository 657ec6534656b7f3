#include "course.h"

namespace quillon {

QCoro::Task<Course> Course::load()
{
    // The course asset and its reader join here; until then nothing is loaded.
    co_return Course{};
}

} // namespace quillon
