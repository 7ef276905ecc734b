// A library that the library manager needs, for the tests: a package that
// brings that manager without it brings one that its system cannot start.

#ifdef _WIN32
#define STAND_IN_EXPORT __declspec(dllexport)
#else
#define STAND_IN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" STAND_IN_EXPORT int stand_in_library_answer() { return 42; }
