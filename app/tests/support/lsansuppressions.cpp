// Fontconfig keeps a few allocations for the life of the process; the leak
// checker of the sanitizer builds is told so.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif
