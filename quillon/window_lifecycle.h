#pragma once

namespace quillon {

// Feeds every network link made from now on the window system's application
// state: in front while the application is active. Made once by each program
// that shows windows, right after its application.
void followWindowLifecycle();

} // namespace quillon
