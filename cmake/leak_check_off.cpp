// Linked into the sanitized builds of the tools only. They always run traced by portsim, and
// LeakSanitizer cannot attach to a process that is traced already: its check at exit would hang.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
