// Threads of the utility library: every thread goes through the installed Os, so that the
// simulated world can track and pace it.
#include "HIEUtil.h"

#include "runtime/os/os.h"

namespace HIEUtil {

ThreadControl Thread::start(std::size_t stack_size) {
  (void)stack_size;  // the default stack suits every thread of the plug-in
  started_.store(true);
  pal::os().start_thread([this] { run(); });
  return ThreadControl(true);
}

}  // namespace HIEUtil
