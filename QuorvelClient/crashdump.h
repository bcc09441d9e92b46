// The crash-dump writer: on a fatal signal, saves a gzip-compressed ELF core of the client in the dump folder.
#pragma once

// Installs the fatal-signal handlers that write the dump; main calls this before anything else.
void installCrashDumpFilter();
