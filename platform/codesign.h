#pragma once

#include <string>

// Signatures appended to program files, so that a downloaded installer runs only when a trusted publisher signed
// it: the file's bytes, then a detached CMS (PKCS#7) signature in DER over exactly those bytes, then a fixed
// trailer of the signature's length (uint32, big-endian) and the magic text kSignatureMagic, as Linux kernel
// modules are signed.
namespace platform {

inline constexpr char kSignatureMagic[] = "~Quorvel signature appended~\n";
inline constexpr size_t kSignatureMagicSize = sizeof kSignatureMagic - 1;
inline constexpr size_t kSignatureTrailerSize = 4 + kSignatureMagicSize;

// True only when the file ends in a well-formed signature trailer, the signature covers every byte before it,
// each signer's certificate chains to the system trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR),
// is valid now and carries the code-signing extended key usage. Anything else (no signature, a damaged one, an
// untrusted, expired or unsuitable certificate, an unreadable file, a file that changes while it is read) fails;
// error then says why. The file is read through its descriptor, so a file cut short meanwhile never faults.
bool verifySignedFile(const std::wstring &path, std::string *error = nullptr);

// Appends a signature made with the PEM key and certificate (further PEM certificates in chainPath, which may be
// empty, travel with it, each once and never the signer's own). The signature covers the whole file, of any size,
// read once as a stream and hashed as it is copied to a new file beside it (created exclusively under a name
// nobody can foresee, never through a link) that then replaces it, its holes kept. A path that is a symbolic link
// is replaced by the signed copy; the file it named stays unsigned. Refuses, leaving the file as it was, a key
// that does not belong to the certificate, a certificate that verifySignedFile would reject for its usages, a file
// that already ends in a signature, anything but a regular file and a file that changes while it is read. False
// with error on failure.
bool signFile(const std::wstring &path, const std::wstring &keyPath, const std::wstring &certPath,
    const std::wstring &chainPath, std::string *error = nullptr);

} // namespace platform
