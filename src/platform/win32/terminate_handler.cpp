// What the Windows program does with an exception that nothing catches: the
// same as libstdc++'s own handler (a line on the error stream, then abort),
// without naming the exception's type. libstdc++'s handler names it through
// its demangler, which would be about a twentieth of the program's size; a
// definition here keeps the linker from taking that handler from the library.
// The run catches every exception itself, so this is a last resort only.

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    std::fputs("terminate called recursively\n", stderr);
    std::abort();
  }
  terminating = true;
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception &error) {
      std::fputs("terminate called after throwing an exception\n  what():  ", stderr);
      std::fputs(error.what(), stderr);
      std::fputs("\n", stderr);
    } catch (...) {
      std::fputs("terminate called after throwing an exception\n", stderr);
    }
  } else {
    std::fputs("terminate called without an active exception\n", stderr);
  }
  std::abort();
}

} // namespace __gnu_cxx
