// Threads of the utility library: every thread goes through the installed Os, so that the
// simulated world can track and pace it.
#include "HIEUtil.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "runtime/os/os.h"

namespace HIEUtil {

namespace {
// The class of the object whose run() the thread runs, without its namespaces.
std::string class_name(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : type.name();
  std::free(readable);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}
}  // namespace

ThreadControl Thread::start(std::size_t stack_size) {
  (void)stack_size;  // the default stack suits every thread of the plug-in
  started_.store(true);
  // Named after the class: the host turns that into the thread's job for ps and top.
  std::string name = class_name(typeid(*this));
  pal::os().start_thread([this, name] {
    pal::os().name_thread(name);
    run();
  });
  return ThreadControl(true);
}

}  // namespace HIEUtil
