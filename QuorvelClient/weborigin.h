#pragma once

#include <QString>
#include <QUrl>

// The web origin of a URL as browsers compare them: scheme, host and port, letter case ignored, with the scheme's
// default port made explicit, so that "http://h" and "http://h:80" are one origin and "https://h" another.
// A URL without a host (about:blank, data:, file:, javascript:) has no origin and matches nothing, itself included.
struct WebOrigin
{
    QString scheme;
    QString host;
    int port = -1;

    static WebOrigin of(const QUrl &url);

    bool isValid() const { return !host.isEmpty(); }
    // Always false when either side has no origin.
    bool matches(const WebOrigin &other) const;
};
