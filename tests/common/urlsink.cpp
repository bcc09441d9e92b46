/*
 * Records each URL passed to open, in order, keeping duplicates.
 */
#include "urlsink.h"

void UrlSink::open(const QUrl &url)
{
    opened.append(url);
}
