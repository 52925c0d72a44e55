// A stand-in for the DNS-SD client library dnssd.dll, for the tests: it
// appends one line per call to the file WIMBREL_DNSSD_RECORD names, and
// answers with the error code WIMBREL_DNSSD_ERROR gives (0 when unset). Its
// references have no socket, so no reply ever comes.

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Reference {
    int id;
};

int sNextID = 1;

void Record(const char* format, ...)
{
    const char* path = std::getenv("WIMBREL_DNSSD_RECORD");
    if (!path || !*path)
        return;
    FILE* file = std::fopen(path, "ab");
    if (!file)
        return;
    std::fprintf(file, "%llu ", static_cast<unsigned long long>(GetTickCount64()));
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(file, format, arguments);
    va_end(arguments);
    std::fputc('\n', file);
    std::fclose(file);
}

const char* Text(const char* text) { return text ? text : "(null)"; }

}  // namespace

using RegisterReply = void(__stdcall*)(Reference*, uint32_t, int32_t, const char*, const char*, const char*, void*);

extern "C" {

__declspec(dllexport) int32_t __stdcall DNSServiceRegister(Reference** ref, uint32_t flags, uint32_t interfaceIndex,
                                                           const char* name, const char* type, const char* domain,
                                                           const char* host, uint16_t port, uint16_t txtLength,
                                                           const void*, RegisterReply, void*)
{
    const char* error = std::getenv("WIMBREL_DNSSD_ERROR");
    const int32_t code = error && *error ? static_cast<int32_t>(std::atol(error)) : 0;
    *ref = code == 0 ? new Reference{sNextID++} : nullptr;
    Record("register ref=%d flags=%u interface=%d name=%s type=%s domain=%s host=%s port=%u txt=%u error=%d",
           *ref ? (*ref)->id : 0, flags, static_cast<int>(interfaceIndex), Text(name), Text(type), Text(domain),
           Text(host), static_cast<unsigned>(port), static_cast<unsigned>(txtLength), code);
    return code;
}

__declspec(dllexport) void __stdcall DNSServiceRefDeallocate(Reference* ref)
{
    Record("deallocate ref=%d", ref ? ref->id : 0);
    delete ref;
}

__declspec(dllexport) intptr_t __stdcall DNSServiceRefSockFD(Reference*) { return -1; }

__declspec(dllexport) int32_t __stdcall DNSServiceProcessResult(Reference*) { return -65537; }

}  // extern "C"
