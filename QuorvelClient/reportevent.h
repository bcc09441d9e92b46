#pragma once

#include <functional>
#include <string>

// Usage event records: each event is processed on a detached worker thread of its own, which composes the usage
// request, sends nothing and hands the record to the completion callback, which owns it from then on.

enum ReportEventCode : int {
    ReportStartup = 1,
    ReportRefresh = 100,
    ReportCloseToTrayOn = 101,
    ReportCloseToTrayOff = 102,
    ReportPopupOn = 103,
    ReportPopupOff = 104,
    ReportFlashOn = 105,
    ReportFlashOff = 106,
    ReportSoundOn = 107,
    ReportSoundOff = 108,
    ReportSavePathOn = 109,
    ReportSavePathOff = 110,
    ReportScreenshot = 111,
    ReportHelp = 112,
    ReportAbout = 113,
    ReportSaveLoginOn = 114,
    ReportSaveLoginOff = 115,
    ReportTrayCloseToTrayOn = 152,
    ReportTrayCloseToTrayOff = 153,
    ReportTrayPopupOn = 154,
    ReportTrayPopupOff = 155,
    ReportTrayFlashOn = 156,
    ReportTrayFlashOff = 157,
    ReportTraySoundOn = 158,
    ReportTraySoundOff = 159,
    ReportTraySavePathOn = 160,
    ReportTraySavePathOff = 161,
    ReportTrayExit = 162,
    ReportTraySaveLoginOn = 163,
    ReportTraySaveLoginOff = 164,
};

// One usage event. Created with new by the caller, then owned by SendReport.
struct str_cbreporttype
{
    explicit str_cbreporttype(int type);
    str_cbreporttype(int type, const std::string &text);

    int code = 0; // set to -1 by the worker just before the completion callback
    std::string msg; // result message, empty
    int type = 0; // a ReportEventCode
    std::string text; // the system version for the start-up event, else empty
};

// Receives the record (a str_cbreporttype *) on the worker thread and owns it.
using ReportCallback = std::function<void(void *)>;

// asynchronous = true (every caller): starts a detached worker and returns 1 at once, on the GUI thread.
// asynchronous = false (the worker's run): processes the record and returns -1.
int SendReport(str_cbreporttype *record, bool asynchronous, ReportCallback callback);
// Drops every finished entry from the report-thread list; GUI thread only.
void PruneReportThreads();
// Entries in the report-thread list.
int reportThreadCount();
// The usage request a sender would use for the record.
std::string usageRequestText(const str_cbreporttype &record);
