// teller: the console search client.
#include "teller/teller.h"

int main(int argc, char** argv)
{
    Teller teller;
    int exitCode = 0;
    if (!teller.ParseCommandLine(argc, argv, &exitCode))
        return exitCode;
    return teller.Run();
}
