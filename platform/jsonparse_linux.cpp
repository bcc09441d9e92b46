#include "platform/jsonparse.h"

#include <json/json.h>

#include <exception>

namespace platform {

bool parseJson(const std::string &text, Json::Value *root)
{
    try {
        Json::Reader reader;
        return reader.parse(text, *root, true);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace platform
