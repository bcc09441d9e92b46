#include "crashdump.h"

void installCrashDumpFilter()
{
}
