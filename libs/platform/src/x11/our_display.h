#pragma once
// Connections the platform layer opens for its own threads. X errors on them
// (a grab racing a screen resize, a requestor window gone mid-transfer) are
// expected and are swallowed by one chained error handler instead of ending
// the process; errors on other connections go to the previous handler.
#include <X11/Xlib.h>

namespace drovane::platform {

Display* open_our_display();
void close_our_display(Display* d);
// How many X errors our connections have had so far (to tell whether a
// request sequence went through).
unsigned long our_display_error_count();

}  // namespace drovane::platform
