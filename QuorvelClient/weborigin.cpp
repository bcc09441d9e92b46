/*
 * Derives a comparable origin from a URL by lower-casing scheme and host and filling an absent
 * port from the scheme's default, then compares origins field by field.
 */
#include "weborigin.h"

namespace {

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("ftp"))
        return 21;
    // Other schemes keep -1 when the URL gives no port.
    return -1;
}

} // namespace

WebOrigin WebOrigin::of(const QUrl &url)
{
    WebOrigin origin;
    if (!url.isValid() || url.host().isEmpty())
        return origin;
    origin.scheme = url.scheme().toLower();
    origin.host = url.host().toLower();
    origin.port = url.port(defaultPort(origin.scheme));
    return origin;
}

bool WebOrigin::matches(const WebOrigin &other) const
{
    return isValid() && other.isValid() && scheme == other.scheme && host == other.host && port == other.port;
}
