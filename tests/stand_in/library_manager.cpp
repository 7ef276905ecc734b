// A manager that needs a library of its own (stand_in_library) and finds it
// nowhere: the tests copy it alone into an update, and the system's loader
// refuses to start it (on Linux with status 127, on Windows with
// STATUS_DLL_NOT_FOUND), as it refuses a manager whose package forgot a
// library.

extern "C" int stand_in_library_answer();

int main() { return stand_in_library_answer() == 42 ? 0 : 1; }
