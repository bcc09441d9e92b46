#include "reportevent.h"

#include "clientconstants.h"
#include "textconvert.h"

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Touched only by the asynchronous side of SendReport, on the GUI thread.
std::vector<std::shared_ptr<std::thread>> g_reportThreads;

} // namespace

str_cbreporttype::str_cbreporttype(int type)
    : type(type)
{
}

str_cbreporttype::str_cbreporttype(int type, const std::string &text)
    : type(type)
    , text(text)
{
}

std::string usageRequestText(const str_cbreporttype &record)
{
    std::string request = std::string("http://") + quorvel::kUsageHost + "/test.php?logver=" + "0";
    request += std::string("&ver=") + quorvel::kVersionText;
    if (!record.text.empty())
        request += "&sysver=" + record.text;
    request += "&msglevel=" + intToString(record.type);
    return request;
}

void PruneReportThreads()
{
    for (auto it = g_reportThreads.begin(); it != g_reportThreads.end();) {
        if (!*it || !(*it)->joinable())
            it = g_reportThreads.erase(it);
        else
            ++it;
    }
}

int reportThreadCount()
{
    return static_cast<int>(g_reportThreads.size());
}

int SendReport(str_cbreporttype *record, bool asynchronous, ReportCallback callback)
{
    if (asynchronous) {
        try {
            auto worker = std::make_shared<std::thread>([record, callback]() { SendReport(record, false, callback); });
            g_reportThreads.push_back(worker);
            worker->detach();
        } catch (const std::system_error &) {
            // No thread to be had: process the record here, so that it is still handed on and freed.
            SendReport(record, false, callback);
        }
        PruneReportThreads();
        return 1;
    }

    if (!record)
        return -1;
    auto *own = new str_cbreporttype(record->type, record->text);
    delete record;
    const std::string request = usageRequestText(*own);
    static_cast<void>(request);

    // Nothing is sent: the reply is empty, which is no JSON reply, so every event ends with code -1 and no message.
    const int code = -1;
    const std::string message;

    if (callback) {
        own->code = code;
        own->msg = message;
        callback(own);
    } else {
        delete own;
    }
    return -1;
}
