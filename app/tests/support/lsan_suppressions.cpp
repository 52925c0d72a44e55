// Leaks the sanitizer build reports in system libraries, not in ours:
// fontconfig keeps a font-set allocation for the life of the process once
// Qt has laid out text; Qt's PDF library keeps the parser state of a
// document whose loading failed; in a real X session, libdbus keeps a
// message buffer of the session bus Qt opened.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libQt6Pdf.so\n"
           "leak:libdbus-1.so\n";
}
