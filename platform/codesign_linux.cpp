#include "platform/codesign.h"

#include "platform/fileio.h"
#include "platform/paths.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// A signature larger than this is no signature of ours; it keeps a forged length from making us read the file.
constexpr uint32_t kMaxSignatureSize = 1024 * 1024;

template<typename T, void (*Free)(T *)> struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

void freeCertStack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
void freeCertList(STACK_OF(X509) * stack)
{
    sk_X509_free(stack);
}
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;
using CertListPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertList>>;

// OpenSSL's own reason for its last failure, "" when it gave none.
std::string openSslReason()
{
    const char *data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_peek_last_error_data(&data, &flags);
    if (!code)
        return std::string();
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    std::string reason = buffer;
    // The certificate check's own words ("Verify error: certificate has expired") travel as the error's data;
    // without them an untrusted root and an expired signer read alike.
    if ((flags & ERR_TXT_STRING) && data && *data) {
        reason += " (";
        reason += data;
        reason += ")";
    }
    return reason;
}

bool fail(std::string *error, const std::string &text)
{
    if (error) {
        *error = text;
        const std::string reason = openSslReason();
        if (!reason.empty())
            *error += ": " + reason;
    }
    ERR_clear_error();
    return false;
}

// What a signer's certificate lacks for the verifier to accept it, or nullptr when nothing: the code-signing
// extended key usage (without an EKU extension a certificate would pass every purpose, so its presence is
// required) and, when it carries a key usage, one that allows digital signatures. The signing tool asks the same,
// so that it never writes a signature that cannot verify.
const char *missingSignerUsage(const X509 *constCert)
{
    X509 *cert = const_cast<X509 *>(constCert); // the accessors below take no const in OpenSSL 3.0
    const uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
        return "the certificate lacks the code-signing extended key usage (extendedKeyUsage = codeSigning)";
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
        return "the certificate's key usage lacks digitalSignature";
    return nullptr;
}

// OpenSSL 3.0 has no code-signing purpose of its own. This one is checked on every certificate of the chain:
// a CA must be one and, when it restricts its extended key usage, allow code signing; the signer must have no
// missing usage (above).
int checkCodeSigningPurpose(const X509_PURPOSE *, const X509 *constCert, int asCa)
{
    if (!asCa)
        return missingSignerUsage(constCert) == nullptr;
    X509 *cert = const_cast<X509 *>(constCert); // the accessors below take no const in OpenSSL 3.0
    const bool restrictsUsage = X509_get_extension_flags(cert) & EXFLAG_XKUSAGE;
    const uint32_t usage = X509_get_extended_key_usage(cert);
    return X509_check_ca(cert) != 0 && (!restrictsUsage || (usage & (XKU_CODE_SIGN | XKU_ANYEKU)));
}

// True when the bytes end in a signature trailer's magic text: signing such a file again would only bury its
// signature under a second one.
bool endsInSignature(const unsigned char *data, size_t size)
{
    return size >= kSignatureTrailerSize
        && std::memcmp(data + size - kSignatureMagicSize, kSignatureMagic, kSignatureMagicSize) == 0;
}

// The purpose's id in OpenSSL's table, added once per process; -1 when it could not be added.
int codeSigningPurpose()
{
    static const int id = [] {
        constexpr int kId = X509_PURPOSE_MAX + 100;
        if (X509_PURPOSE_get_by_id(kId) < 0
            && X509_PURPOSE_add(kId, X509_TRUST_COMPAT, 0, checkCodeSigningPurpose, "Quorvel code signing",
                   "quorvel-codesign", nullptr)
                != 1)
            return -1;
        return kId;
    }();
    return id;
}

// A read-only BIO over the first bytes of a file, read through the descriptor and the page cache: the signed
// content of a large installer then never becomes resident memory of the updater, and a file cut short meanwhile
// reads short (noted in cutShort) where a mapping would end the process on SIGBUS.
struct FilePrefix
{
    int fd;
    uint64_t offset;
    uint64_t left;
    bool cutShort;
};

int readFilePrefix(BIO *bio, char *out, int size)
{
    auto *prefix = static_cast<FilePrefix *>(BIO_get_data(bio));
    if (!prefix || prefix->left == 0 || size <= 0)
        return 0;
    ssize_t got;
    do {
        got = ::pread(prefix->fd, out, static_cast<size_t>(std::min<uint64_t>(prefix->left, uint64_t(size))),
            off_t(prefix->offset));
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        prefix->cutShort = true;
    if (got <= 0)
        return got == 0 ? 0 : -1;
    prefix->offset += static_cast<uint64_t>(got);
    prefix->left -= static_cast<uint64_t>(got);
    return static_cast<int>(got);
}

long controlFilePrefix(BIO *, int command, long, void *)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createFilePrefix(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// The method of a read-only source BIO with the read function; nullptr when it cannot be made.
BIO_METHOD *newSourceMethod(const char *name, int (*read)(BIO *, char *, int))
{
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (m) {
        BIO_meth_set_read(m, read);
        BIO_meth_set_ctrl(m, controlFilePrefix);
        BIO_meth_set_create(m, createFilePrefix);
    }
    return m;
}

// A BIO of the method that reads through data; nullptr when it cannot be made.
BIO *newSourceBio(BIO_METHOD *method, void *data)
{
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio)
        BIO_set_data(bio, data);
    return bio;
}

BIO *newFilePrefixBio(FilePrefix *prefix)
{
    static BIO_METHOD *method = newSourceMethod("file prefix", readFilePrefix);
    return newSourceBio(method, prefix);
}

constexpr size_t kReadBufferSize = 1024 * 1024;

// Reads up to size bytes at offset, fewer only where the file ends; the count read, or -1 on an error.
ssize_t readAt(int fd, void *data, size_t size, uint64_t offset)
{
    auto *cursor = static_cast<unsigned char *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, cursor + done, size - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Reads exactly size bytes at offset; false on an error or an early end of the file.
bool readAllAt(int fd, void *data, size_t size, uint64_t offset)
{
    return readAt(fd, data, size, offset) == static_cast<ssize_t>(size);
}

// Writes the bytes that stand at offset of the file in out, leaving every block of zeros a hole, so that a sparse
// file stays sparse in its signed copy; out must be empty beyond what was written before.
bool writeKeepingHoles(int out, const unsigned char *data, size_t size, uint64_t offset)
{
    constexpr uint64_t kBlock = 4096;
    size_t run = 0; // start of the bytes not yet written that are not a block of zeros
    size_t at = 0;
    bool inRun = false;
    while (at < size) {
        const size_t end = static_cast<size_t>(std::min<uint64_t>(size, at + kBlock - (offset + at) % kBlock));
        const bool zeros = data[at] == 0 && std::memcmp(data + at, data + at + 1, end - at - 1) == 0;
        if (zeros && inRun) {
            if (lseek(out, off_t(offset + run), SEEK_SET) != off_t(offset + run)
                || !writeAll(out, data + run, at - run))
                return false;
            inRun = false;
        } else if (!zeros && !inRun) {
            run = at;
            inRun = true;
        }
        at = end;
    }
    return !inRun
        || (lseek(out, off_t(offset + run), SEEK_SET) == off_t(offset + run) && writeAll(out, data + run, size - run));
}

// A read-only BIO over a whole file, to its end however far that is, that writes each byte it hands on to a copy:
// what is signed is exactly what the copy holds.
struct CopyingSource
{
    int in;
    int out;
    uint64_t copied;
    bool failed;
};

int readCopyingSource(BIO *bio, char *data, int size)
{
    auto *source = static_cast<CopyingSource *>(BIO_get_data(bio));
    if (!source || source->failed || size <= 0)
        return source && source->failed ? -1 : 0;
    ssize_t got;
    do {
        got = ::read(source->in, data, static_cast<size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return 0;
    if (got < 0
        || !writeKeepingHoles(
            source->out, reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(got), source->copied)) {
        source->failed = true;
        return -1;
    }
    source->copied += static_cast<uint64_t>(got);
    return static_cast<int>(got);
}

BIO *newCopyingSourceBio(CopyingSource *source)
{
    static BIO_METHOD *method = newSourceMethod("copying source", readCopyingSource);
    return newSourceBio(method, source);
}

// The signed copy while it is written: a new file beside the installer, so that renaming it over the installer is
// atomic. Release folders are often writable by others, so its name is one nobody can foresee, and it is created
// exclusively without following a link: nothing planted there (a link, a pipe, a file of someone else's) is ever
// written, moded or renamed. It is removed when it goes unless it was placed, and only while its name still holds
// this very file.
class PartialFile
{
public:
    PartialFile() = default;
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile()
    {
        if (!m_path.empty() && !m_placed && isOurs())
            ::unlink(m_path.c_str());
    }

    // Creates the file beside target; false with the reason in why.
    bool create(const std::string &target, std::string *why)
    {
        constexpr int kAttempts = 16;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            unsigned char random[8];
            if (RAND_bytes(random, sizeof random) != 1) {
                *why = "cannot make a name for the partial file beside " + target;
                return false;
            }
            std::string path = target + ".signing-";
            for (const unsigned char byte : random) {
                static constexpr char kHex[] = "0123456789abcdef";
                path += kHex[byte >> 4];
                path += kHex[byte & 15];
            }
            int fd;
            do {
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0 && errno == EEXIST)
                continue;
            if (fd < 0) {
                *why = "cannot create the partial file " + path + ": " + std::strerror(errno);
                return false;
            }
            m_fd.reset(fd);
            m_path = path;
            struct stat st
            {
            };
            if (fstat(fd, &st) != 0) {
                *why = "cannot create the partial file " + path + ": " + std::strerror(errno);
                return false;
            }
            m_device = st.st_dev;
            m_inode = st.st_ino;
            return true;
        }
        *why = "cannot create a partial file beside " + target + ": every name tried was taken";
        return false;
    }

    FileDescriptor &descriptor() { return m_fd; }

    // Renames the file over target, unless its name no longer holds it (the name is then left alone); false with
    // the reason in why.
    bool placeAt(const std::string &target, std::string *why)
    {
        if (!isOurs()) {
            *why = "the partial file " + m_path + " was replaced or removed by another program";
            return false;
        }
        if (std::rename(m_path.c_str(), target.c_str()) != 0) {
            *why = "cannot put the signed file in place: " + std::string(std::strerror(errno));
            return false;
        }
        m_placed = true;
        return true;
    }

private:
    bool isOurs() const
    {
        struct stat st
        {
        };
        return ::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == m_device
            && st.st_ino == m_inode;
    }

    FileDescriptor m_fd;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_placed = false;
};

// True when the file still is what stat described: same size, and neither written nor changed since.
bool unchangedSince(int fd, const struct stat &before)
{
    struct stat now
    {
    };
    return fstat(fd, &now) == 0 && now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec
        && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec && now.st_ctim.tv_sec == before.st_ctim.tv_sec
        && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

} // namespace

bool verifySignedFile(const std::wstring &path, std::string *error)
{
    ERR_clear_error();
    // Every read goes through the descriptor: a file cut short while it is checked reads short and is refused,
    // where a mapping of it would end the process on SIGBUS. Non-blocking, so that a named pipe at the path is
    // refused at once rather than waited on for ever.
    const FileDescriptor file(::open(toNativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!file.valid() || fstat(file.get(), &st) != 0)
        return fail(error, "cannot read the file");
    if (!S_ISREG(st.st_mode))
        return fail(error, "not a regular file");
    const auto refuseChanged = [error] {
        ERR_clear_error();
        return fail(error, "the file changed while it was being checked");
    };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kSignatureTrailerSize)
        return fail(error, "no signature");
    unsigned char trailer[kSignatureTrailerSize];
    const ssize_t gotTrailer = readAt(file.get(), trailer, sizeof trailer, size - sizeof trailer);
    if (gotTrailer < 0)
        return fail(error, "cannot read the file");
    if (gotTrailer != ssize_t(sizeof trailer))
        return refuseChanged();
    if (!endsInSignature(trailer, sizeof trailer))
        return fail(error, "no signature");
    const uint32_t signatureSize = (uint32_t(trailer[0]) << 24) | (uint32_t(trailer[1]) << 16)
        | (uint32_t(trailer[2]) << 8) | uint32_t(trailer[3]);
    if (signatureSize == 0 || signatureSize > kMaxSignatureSize || signatureSize > size - kSignatureTrailerSize)
        return fail(error, "damaged signature trailer");
    const uint64_t contentSize = size - kSignatureTrailerSize - signatureSize;
    std::vector<unsigned char> signature(signatureSize);
    const ssize_t gotSignature = readAt(file.get(), signature.data(), signature.size(), contentSize);
    if (gotSignature < 0)
        return fail(error, "cannot read the file");
    if (gotSignature != ssize_t(signature.size()))
        return refuseChanged();

    const unsigned char *cursor = signature.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(signatureSize)));
    if (!cms || cursor != signature.data() + signatureSize)
        return unchangedSince(file.get(), st) ? fail(error, "damaged signature") : refuseChanged();
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get()))
        return fail(error, "not a detached signature");

    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        return fail(error, "cannot load the trust store");
    // CMS verification checks the chain for e-mail signing unless told otherwise.
    const int purpose = codeSigningPurpose();
    if (purpose < 0 || X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), purpose) != 1)
        return fail(error, "cannot set the code-signing purpose");

    FilePrefix prefix { file.get(), 0, contentSize, false };
    BioPtr content(newFilePrefixBio(&prefix));
    if (!content)
        return fail(error, "out of memory");
    const bool verified = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
    // Bytes read while the file was cut short or rewritten are no verdict on the file, whichever way they fell.
    if (prefix.cutShort || !unchangedSince(file.get(), st))
        return refuseChanged();
    if (!verified)
        return fail(error, "signature does not verify");

    // CMS_verify has checked each signer's chain for the purpose above; a signature without signers proves nothing.
    CertListPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0)
        return fail(error, "no signer");
    ERR_clear_error();
    return true;
}

bool signFile(const std::wstring &path, const std::wstring &keyPath, const std::wstring &certPath,
    const std::wstring &chainPath, std::string *error)
{
    ERR_clear_error();
    const std::string nativePath = toNativePath(path);

    BioPtr keyFile(BIO_new_file(toNativePath(keyPath).c_str(), "r"));
    KeyPtr key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return fail(error, "cannot read the key");
    BioPtr certFile(BIO_new_file(toNativePath(certPath).c_str(), "r"));
    X509Ptr cert(certFile ? PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return fail(error, "cannot read the certificate");
    // CMS would fail on it only once it signs, with a reason that names no key.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return fail(error,
            "signing failed: the key " + toNativePath(keyPath) + " does not belong to the certificate "
                + toNativePath(certPath) + "; nothing was signed");
    }
    if (const char *missing = missingSignerUsage(cert.get())) {
        ERR_clear_error();
        return fail(error, std::string(missing) + ", so its signatures never verify; nothing was signed");
    }
    CertStackPtr chain(sk_X509_new_null());
    if (!chain)
        return fail(error, "out of memory");
    if (!chainPath.empty()) {
        BioPtr chainFile(BIO_new_file(toNativePath(chainPath).c_str(), "r"));
        if (!chainFile)
            return fail(error, "cannot read the chain");
        // CMS refuses a certificate it holds already (reporting it as a malloc failure): a chain file that repeats
        // one, or that starts with the signer's own, as bundles often do, travels with each certificate once.
        while (X509 *read = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr)) {
            X509Ptr extra(read);
            bool known = X509_cmp(extra.get(), cert.get()) == 0;
            for (int i = 0; !known && i < sk_X509_num(chain.get()); ++i)
                known = X509_cmp(extra.get(), sk_X509_value(chain.get(), i)) == 0;
            if (known)
                continue;
            if (sk_X509_push(chain.get(), extra.get()) <= 0)
                return fail(error, "out of memory");
            extra.release();
        }
        ERR_clear_error();
    }

    // Read through the descriptor, not a mapping read whole: an installer of any size (2 GiB and more too) is
    // signed over every byte without becoming resident memory. Non-blocking, so that a named pipe is refused at once.
    FileDescriptor in(::open(nativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!in.valid() || fstat(in.get(), &st) != 0)
        return fail(error, "cannot read the file");
    if (!S_ISREG(st.st_mode))
        return fail(error, "not a regular file; nothing was signed");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char tail[kSignatureTrailerSize];
    if (size >= kSignatureTrailerSize) {
        if (!readAllAt(in.get(), tail, sizeof tail, size - sizeof tail))
            return fail(error, "cannot read the file");
        if (endsInSignature(tail, sizeof tail))
            return fail(error, "the file already carries a signature; sign the unsigned file instead");
    }

    PartialFile partial;
    std::string why;
    if (!partial.create(nativePath, &why)) {
        ERR_clear_error();
        return fail(error, why + "; nothing was signed");
    }
    FileDescriptor &out = partial.descriptor();
    // One pass: each byte is copied as it is hashed, so the signature covers what the signed file carries.
    CopyingSource copy { in.get(), out.get(), 0, false };
    BioPtr content(newCopyingSourceBio(&copy));
    // CMS reads its content a kilobyte at a time; a buffer in front saves a system call for each.
    BioPtr buffered(content ? BIO_new(BIO_f_buffer()) : nullptr);
    if (!buffered || BIO_set_read_buffer_size(buffered.get(), kReadBufferSize) != 1)
        return fail(error, "out of memory");
    BIO *source = BIO_push(buffered.get(), content.release());
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), source, CMS_BINARY | CMS_DETACHED));
    if (copy.failed)
        return fail(error, "cannot copy the file");
    // A failure inside the signing may come before the content is read at all: its own reason, not a change.
    if (!cms) {
        const std::string reason = openSslReason();
        ERR_clear_error();
        return fail(
            error, "signing failed" + (reason.empty() ? std::string() : " (" + reason + ")") + "; nothing was signed");
    }
    // A file written to while it was read would carry other bytes than those signed, or be cut to its first size.
    const std::string changed
        = "the file changed while it was being signed; nothing was signed: sign it again once it is complete";
    if (copy.copied != size || !unchangedSince(in.get(), st)) {
        ERR_clear_error();
        return fail(error, changed);
    }
    unsigned char *der = nullptr;
    const int derSize = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derSize <= 0)
        return fail(error, "cannot encode the signature");
    std::unique_ptr<unsigned char, void (*)(void *)> derOwner(der, [](void *p) { OPENSSL_free(p); });

    unsigned char trailer[kSignatureTrailerSize];
    const uint32_t length = static_cast<uint32_t>(derSize);
    trailer[0] = static_cast<unsigned char>(length >> 24);
    trailer[1] = static_cast<unsigned char>(length >> 16);
    trailer[2] = static_cast<unsigned char>(length >> 8);
    trailer[3] = static_cast<unsigned char>(length);
    std::memcpy(trailer + 4, kSignatureMagic, kSignatureMagicSize);

    bool written = ftruncate(out.get(), off_t(size)) == 0 && lseek(out.get(), off_t(size), SEEK_SET) == off_t(size)
        && writeAll(out.get(), der, static_cast<size_t>(derSize)) && writeAll(out.get(), trailer, sizeof trailer)
        && fchmod(out.get(), st.st_mode & 07777) == 0;
    written = out.close() == 0 && written;
    if (!written)
        return fail(error, "cannot write the signed file");
    // Checked again as late as can be: a change from here on is one the rename would silently undo.
    if (!unchangedSince(in.get(), st))
        return fail(error, changed);
    if (!partial.placeAt(nativePath, &why))
        return fail(error, why + "; nothing was signed");
    return true;
}

} // namespace platform
