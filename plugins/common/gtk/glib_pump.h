// The toolkit's main context as an event source of the machine thread.
//
// The platform layer's wait polls one descriptor per source: here an epoll
// descriptor that holds every descriptor the main context wants polled, plus
// a timerfd armed for the context's next timeout. Each time the layer asks
// whether input is pending, the context is prepared and checked (without
// waiting), the epoll set follows the context's descriptors, and the timer
// follows its timeout. So while the program computes, the layer's service
// thread sees display input and timeouts through the one descriptor and
// raises the machine's pending word; while it waits, the one blocking poll
// covers the toolkit too.
#pragma once

namespace ruk::gtk {

// Plugs the default main context into the calling thread's wait. Call on
// the machine thread after the toolkit is initialised. False on failure.
bool PlugMainContext();
void UnplugMainContext();

// Call after a toolkit call that may have added work to the context (a
// source, a redraw): the machine looks at the context at its next turn.
void RequestPump();

}  // namespace ruk::gtk
