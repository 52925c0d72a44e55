// A stand-in for the DNS-SD client library dnssd.dll, for the tests: it
// appends one line per call to the file WIMBREL_DNSSD_RECORD names, and
// answers with the error code WIMBREL_DNSSD_ERROR gives (0 when unset). A
// registration's reference has a loopback socket with one byte waiting: the
// daemon's reply, which DNSServiceProcessResult reads and passes to the
// callback with the error WIMBREL_DNSSD_REPLY_ERROR gives (0 when unset).

#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

using RegisterReply = void(__stdcall*)(struct Reference*, uint32_t, int32_t, const char*, const char*, const char*,
                                       void*);

struct Reference {
    int id;
    SOCKET reader = INVALID_SOCKET;  // the reference's socket
    SOCKET writer = INVALID_SOCKET;  // the "daemon's" end
    RegisterReply reply = nullptr;
    void* context = nullptr;
};

// A connected pair of loopback sockets, one byte written to the first.
bool SocketPair(SOCKET& reader, SOCKET& writer)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bool ok = listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    reader = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    ok = ok && reader != INVALID_SOCKET && connect(reader, reinterpret_cast<sockaddr*>(&address), length) == 0;
    writer = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    ok = ok && writer != INVALID_SOCKET && send(writer, "r", 1, 0) == 1;
    if (listener != INVALID_SOCKET)
        closesocket(listener);
    return ok;
}

const char* EnvText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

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

extern "C" {

__declspec(dllexport) int32_t __stdcall DNSServiceRegister(Reference** ref, uint32_t flags, uint32_t interfaceIndex,
                                                           const char* name, const char* type, const char* domain,
                                                           const char* host, uint16_t port, uint16_t txtLength,
                                                           const void*, RegisterReply reply, void* context)
{
    const int32_t code = static_cast<int32_t>(std::atol(EnvText("WIMBREL_DNSSD_ERROR")));
    *ref = nullptr;
    if (code == 0) {
        *ref = new Reference{sNextID++};
        (*ref)->reply = reply;
        (*ref)->context = context;
        SocketPair((*ref)->reader, (*ref)->writer);
    }
    Record("register ref=%d flags=%u interface=%d name=%s type=%s domain=%s host=%s port=%u txt=%u error=%d",
           *ref ? (*ref)->id : 0, flags, static_cast<int>(interfaceIndex), Text(name), Text(type), Text(domain),
           Text(host), static_cast<unsigned>(port), static_cast<unsigned>(txtLength), code);
    return code;
}

__declspec(dllexport) void __stdcall DNSServiceRefDeallocate(Reference* ref)
{
    Record("deallocate ref=%d", ref ? ref->id : 0);
    if (!ref)
        return;
    for (SOCKET socket : {ref->reader, ref->writer})
        if (socket != INVALID_SOCKET)
            closesocket(socket);
    delete ref;
}

__declspec(dllexport) intptr_t __stdcall DNSServiceRefSockFD(Reference* ref)
{
    return ref && ref->reader != INVALID_SOCKET ? static_cast<intptr_t>(ref->reader) : -1;
}

// Reads the waiting byte and passes the reply on; an error when none waits.
__declspec(dllexport) int32_t __stdcall DNSServiceProcessResult(Reference* ref)
{
    char byte = 0;
    if (!ref || recv(ref->reader, &byte, 1, 0) != 1)
        return -65537;
    const int32_t error = static_cast<int32_t>(std::atol(EnvText("WIMBREL_DNSSD_REPLY_ERROR")));
    Record("reply ref=%d error=%d", ref->id, error);
    if (ref->reply)
        ref->reply(ref, 0, error, "name", "_wimbrel-serv._tcp.", "local.", ref->context);
    return 0;
}

}  // extern "C"
