#pragma once

#include <string>

namespace Json {
class Value;
}

// Parsing JSON text from outside (page messages, update manifests) to a bounded outcome: JsonCpp's reader throws
// past its nesting limit instead of reporting an error, and such a text is simply no JSON here.
namespace platform {

// True when text is JSON, its value then in *root; false for anything else, however malformed or deep.
bool parseJson(const std::string &text, Json::Value *root);
// The same for the text from begin to end, read where it lies.
bool parseJson(const char *begin, const char *end, Json::Value *root);

} // namespace platform
