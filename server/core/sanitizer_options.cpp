// Settings of the sanitizer runtimes, built into every program of the project
// (they are read only when a program is built with a sanitizer).
//
// The Firebird client library is loaded with dlopen and keeps thread-local
// blocks of its own: the leak checker's scan of thread-local storage can crash
// at exit on them, so it is told not to intercept or scan that storage. The
// library is not built with ThreadSanitizer either; its connect and shutdown
// paths take two internal mutexes in opposite orders, and the shutdown runs
// only at process exit, after every connection is gone.
//
// The tray agent and its tests load Qt, whose GLib keeps blocks for the life
// of the process and never frees them; the leak checker is told to pass over
// what GLib allocates. Qt and libdbus are not built with ThreadSanitizer
// either: the hand-over of a posted event or a D-Bus message between Qt's
// threads goes through their own atomics, which it cannot see, so a block
// made on one thread and freed on another looks like a race.

extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:intercept_tls_get_addr=0"; }

const char* __lsan_default_options() { return "use_tls=0:print_suppressions=0"; }

const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\nrace:libfbclient.so\n"
         "race:libQt6Core.so\nrace:libQt6DBus.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n"
         "race:libQt6XcbQpa.so\nrace:libdbus-1.so\nrace:libglib-2.0.so\n";
}

}
