// A minimal vendor library for the loader's tests: two entry points.
extern "C" int fake_answer() { return 42; }
extern "C" int fake_twice(int x) { return 2 * x; }
