// Linked into the sanitized builds of the tools only. They always run traced by portsim, and
// LeakSanitizer cannot attach to a process that is traced already: its check at exit would hang.
// The reserved name is the sanitizer runtime's own hook for default options.
extern "C" const char* __asan_default_options()  // NOLINT(bugprone-reserved-identifier)
{
    return "detect_leaks=0";
}
