#include "cupdateapp.h"
#include "updatehelpers.h"

#include <cstring>
#include <string>

int main(int argc, char *argv[])
{
    // The client starts its copy of the updater without arguments. Any argument comes from a person at a terminal
    // (`update --help`): such a start must not count as a check, touch the settings store or ask the server, so it
    // says what the program is and ends before anything else, without a display.
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        ReportRunEnd(std::string("nothing done: the updater takes no arguments")
            + (help ? std::string() : " (given: " + QuoteForReport(argv[1]) + ")")
            + "; the client starts it at each start, and it checks for an update when the last check is at least a "
              "day ago");
        return help ? 0 : 2;
    }
    CUpdateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
