#pragma once

#include <string>

// Signatures appended to program files, so that a downloaded installer runs only when a trusted publisher signed
// it: the file's bytes, then a detached CMS (PKCS#7) signature in DER over exactly those bytes, then a fixed
// trailer of the signature's length (uint32, big-endian) and the magic text kSignatureMagic, as Linux kernel
// modules are signed. Every path is a file name as the system takes it: its bytes, used as they are, never
// converted, so that a name that is no valid UTF-8 names the very file it names.
namespace platform {

inline constexpr char kSignatureMagic[] = "~Quorvel signature appended~\n";
inline constexpr size_t kSignatureMagicSize = sizeof kSignatureMagic - 1;
inline constexpr size_t kSignatureTrailerSize = 4 + kSignatureMagicSize;

// True only when the file ends in a well-formed signature trailer, the signature covers every byte before it with
// a message digest of at least SHA-256's strength, each signer's certificate chains to the system trust store
// (which honours SSL_CERT_FILE and SSL_CERT_DIR), is valid now and carries the code-signing extended key usage.
// Anything else (no signature, a damaged one, a weak digest, an untrusted, expired or unsuitable certificate, an
// unreadable file, a file that changes while it is read) fails; error then says why. The file is read through its
// descriptor, so a file cut short meanwhile never faults.
bool verifySignedFile(const std::string &path, std::string *error = nullptr);

// Appends a signature made with the PEM key and certificate (further PEM certificates in chainPath, which may be
// empty, travel with it, each once and never the signer's own; a chain file must be certificates, every one read
// whole). The signature covers the whole file, of any size, read once as a stream and hashed as it is copied to a
// new file in a private folder (mode 0700) of this user's, made beside it; the copy, its holes kept, its permission
// bits those of the file without set-user-ID, set-group-ID and sticky bits, its owner this user, is checked as
// verifySignedFile checks a file and only then renamed over the file. Refuses, leaving the file as it was, a key
// that does not belong to the certificate, a certificate that verifySignedFile would reject for its usages, a key,
// certificate or chain that is no regular file, a chain that does not parse whole, a path that is a symbolic link
// (its target is to be signed by its own path), a file that already ends in a signature, anything but a regular
// file, a file that changes while it is read and a signed copy that would not verify. False with error on failure.
bool signFile(const std::string &path, const std::string &keyPath, const std::string &certPath,
    const std::string &chainPath, std::string *error = nullptr);

// Removes the partial signed copy and its private folder of a signFile in progress in this process, if any: for
// the handler of a signal that ends the process. Async-signal-safe.
void removePartialSignedFile();

// A file name as messages show it: printable UTF-8 as it is, a backslash as \\ and every other byte as \xHH.
std::string shownName(const std::string &name);

} // namespace platform
