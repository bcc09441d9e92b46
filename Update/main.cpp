#include "cupdateapp.h"

int main(int argc, char *argv[])
{
    CUpdateApp app(argc, argv);
    app.InitInstance();
    return 0;
}
