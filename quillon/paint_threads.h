#pragma once

namespace quillon {

// The most threads the toolkit's shared pool may run at once. The raster
// engine cuts a tall gradient fill (a scroll bar's groove) into pieces for
// that pool, which otherwise starts a thread per core for a fill of a few
// thousand pixels: the first frame waited for the threads to start.
inline constexpr int kPaintThreads = 2;

// Lowers the shared pool to kPaintThreads; a lower limit stays.
void limitPaintThreads();

} // namespace quillon
