// Every test program keeps its settings, trusted certificates and known
// servers in a configuration folder of its own, made when it starts and
// removed when it ends. Test programs run side by side and their servers
// reuse each other's ports: a certificate one program's server presented,
// remembered in a shared folder, would make another program's client refuse
// its plain server on the same port.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateConfigHome {
public:
    PrivateConfigHome() : mOwner(getpid())
    {
        const char* temporary = getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/wimbrel-config-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        mFolder = pattern;
        setenv("XDG_CONFIG_HOME", mFolder.c_str(), 1);
    }
    ~PrivateConfigHome()
    {
        // A forked child that ends leaves the folder to its parent.
        if (mFolder.empty() || getpid() != mOwner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    PrivateConfigHome(const PrivateConfigHome&) = delete;
    PrivateConfigHome& operator=(const PrivateConfigHome&) = delete;

private:
    pid_t mOwner;
    std::string mFolder;
};

const PrivateConfigHome gPrivateConfigHome;

}  // namespace
