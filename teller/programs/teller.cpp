// teller: the console search client.
#include "teller/teller.h"

int main(int argc, char** argv)
{
    auto* teller = new Teller();  // lives until the process ends
    int exitCode = 0;
    if (!teller->ParseCommandLine(argc, argv, &exitCode))
        return exitCode;
    return teller->Run();
}
