/*
 * The string overload hands its bytes on as a range. The range overload turns any std::exception
 * from the reader into false.
 */
#include "platform/jsonparse.h"

#include <json/json.h>

#include <exception>

namespace platform {

bool parseJson(const std::string &text, Json::Value *root)
{
    return parseJson(text.data(), text.data() + text.size(), root);
}

bool parseJson(const char *begin, const char *end, Json::Value *root)
{
    try {
        Json::Reader reader;
        // The last argument keeps comments in the parsed value.
        return reader.parse(begin, end, *root, true);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace platform
