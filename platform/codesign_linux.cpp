#include "platform/codesign.h"

#include "platform/fileio.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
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

// The failure's text with OpenSSL's reason for it, when it gave one.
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

// The failure's text alone: whatever OpenSSL reported before is no reason of it.
bool refuse(std::string *error, const std::string &text)
{
    ERR_clear_error();
    return fail(error, text);
}

// The failure's text with the system's reason, the errno value err.
bool failSystem(std::string *error, const std::string &text, int err)
{
    return refuse(error, text + ": " + std::strerror(err));
}

// Opens a file that is read whole (a key, a certificate, a chain) as a descriptor, refusing at once what is no
// regular file: a named pipe would be waited on for ever, a device read without end. Non-blocking, and checked on
// the descriptor itself, so that what is checked is what is read.
bool openRegularFile(const std::string &path, const char *what, FileDescriptor *file, std::string *error)
{
    file->reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!file->valid() || fstat(file->get(), &st) != 0)
        return failSystem(error, std::string("cannot read ") + what + " " + shownName(path), errno);
    if (!S_ISREG(st.st_mode))
        return refuse(error, std::string(what) + " " + shownName(path) + " is not a regular file; nothing was signed");
    return true;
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
    bool readFailed; // the failure was the file's read, not the copy's write
    int failure; // the errno value of the failure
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
        source->readFailed = got < 0;
        source->failure = errno;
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

// The names that mkdtemp and mkostemp complete: the private folder beside the file, the partial file in it.
constexpr char kFolderTemplate[] = ".quorvel-sign-XXXXXX";
constexpr char kPartialTemplate[] = "signed-XXXXXX";

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the partial file and then the private folder, the folder only while its name in the file's folder still
// holds it (another user may have renamed it where the folder lets everyone rename). Async-signal-safe.
void removePartialIn(int releaseFd, int folderFd, const char *folderName, const char *partialName)
{
    if (partialName[0])
        ::unlinkat(folderFd, partialName, 0);
    struct stat named
    {
    };
    struct stat own
    {
    };
    if (::fstatat(releaseFd, folderName, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folderFd, &own) == 0
        && sameFile(named, own))
        ::unlinkat(releaseFd, folderName, AT_REMOVEDIR);
}

// What a signal handler needs to remove the partial file of the signing in progress; armed only while there is
// one. One signing per process has it; a second one at the same time goes without.
struct PartialRecord
{
    std::atomic<bool> armed { false };
    int releaseFd = -1;
    int folderFd = -1;
    char folderName[sizeof kFolderTemplate] = {};
    char partialName[sizeof kPartialTemplate] = {};
};
PartialRecord g_partial;
std::atomic<bool> g_partialTaken { false };

// The signed copy while it is written: a file in a folder of its own (mode 0700, this user's) made beside the
// installer, so that renaming it over the installer is atomic, and so that nobody else can reach it in a release
// folder that others can write: not write it, swap it or rename it. Both are made by the system's own calls for
// names nobody can foresee, reached through the folders' descriptors, never by their paths again. The file and its
// folder are removed when it goes unless the file was placed, the folder then removed all the same.
class PartialFile
{
public:
    PartialFile() = default;
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile()
    {
        // Removed before the record goes, so that a signal in between finds either still there to remove.
        if (m_folder.valid())
            removePartialIn(m_releaseFd, m_folder.get(), m_folderName, m_placed ? "" : m_partialName);
        if (m_recorded) {
            g_partial.armed.store(false);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_partialTaken.store(false);
        }
    }

    // Makes the folder in the folder that releaseFd holds open and the file in it; false with the reason in why.
    bool create(int releaseFd, std::string *why)
    {
        // A signal that ends the process finds the folder and the file recorded as soon as they are made.
        sigset_t ending;
        sigset_t previous;
        sigemptyset(&ending);
        for (const int signal : { SIGTERM, SIGHUP, SIGINT })
            sigaddset(&ending, signal);
        pthread_sigmask(SIG_BLOCK, &ending, &previous);
        const bool made = make(releaseFd, why);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return made;
    }

    FileDescriptor &descriptor() { return m_file; }

    // Renames the file over name in the folder of releaseFd; false with the reason in why.
    bool placeAt(const std::string &name, std::string *why)
    {
        if (::renameat(m_folder.get(), m_partialName, m_releaseFd, name.c_str()) != 0) {
            *why = std::string("cannot put the signed file in place: ") + std::strerror(errno);
            return false;
        }
        m_placed = true;
        return true;
    }

private:
    bool make(int releaseFd, std::string *why)
    {
        m_releaseFd = releaseFd;
        // The folder reached through its descriptor: mkdtemp and mkostemp take paths.
        const std::string via = "/proc/self/fd/" + std::to_string(releaseFd) + "/";
        std::string folderPath = via + kFolderTemplate;
        if (!::mkdtemp(&folderPath[0])) {
            *why = std::string("cannot make a private folder beside the file: ") + std::strerror(errno);
            return false;
        }
        std::memcpy(m_folderName, folderPath.c_str() + via.size(), sizeof m_folderName);
        const int folderFd = ::openat(releaseFd, m_folderName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st
        {
        };
        // Someone else's folder in its place, after ours was renamed: ours cannot be removed by its name then.
        if (folderFd < 0 || fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            if (folderFd >= 0)
                ::close(folderFd);
            *why = std::string("the private folder ") + m_folderName + " was replaced by another program";
            return false;
        }
        m_folder.reset(folderFd);
        bool expected = false;
        if (g_partialTaken.compare_exchange_strong(expected, true)) {
            m_recorded = true;
            g_partial.releaseFd = m_releaseFd;
            g_partial.folderFd = m_folder.get();
            std::memcpy(g_partial.folderName, m_folderName, sizeof m_folderName);
            g_partial.partialName[0] = '\0';
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_partial.armed.store(true);
        }
        const std::string folderVia = "/proc/self/fd/" + std::to_string(folderFd);
        // mkdtemp's mode is 0700 less the umask; the folder must be its owner's to use, and nobody else's.
        if (::chmod(folderVia.c_str(), 0700) != 0) {
            *why = std::string("cannot make a private folder beside the file: ") + std::strerror(errno);
            return false;
        }
        std::string partialPath = folderVia + "/" + kPartialTemplate;
        const int fd = ::mkostemp(&partialPath[0], O_CLOEXEC);
        if (fd < 0) {
            *why = std::string("cannot create the partial file: ") + std::strerror(errno);
            return false;
        }
        m_file.reset(fd);
        std::memcpy(
            m_partialName, partialPath.c_str() + partialPath.size() - (sizeof m_partialName - 1), sizeof m_partialName);
        if (m_recorded)
            std::memcpy(g_partial.partialName, m_partialName, sizeof m_partialName);
        return true;
    }

    int m_releaseFd = -1;
    FileDescriptor m_folder; // O_PATH: for the *at calls alone
    FileDescriptor m_file;
    char m_folderName[sizeof kFolderTemplate] = {};
    char m_partialName[sizeof kPartialTemplate] = {};
    bool m_placed = false;
    bool m_recorded = false;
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

// True for the message digests of at least SHA-256's strength.
bool strongDigest(int nid)
{
    switch (nid) {
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_256:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512:
        return true;
    default:
        return false;
    }
}

// verifySignedFile on an open descriptor: the updater's check, and the signing tool's of its signed copy.
bool verifyOpenFile(int fd, std::string *error)
{
    ERR_clear_error();
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0)
        return failSystem(error, "cannot read the file", errno);
    if (!S_ISREG(st.st_mode))
        return refuse(error, "not a regular file");
    const auto refuseChanged = [error] { return refuse(error, "the file changed while it was being checked"); };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kSignatureTrailerSize)
        return refuse(error, "no signature");
    unsigned char trailer[kSignatureTrailerSize];
    const ssize_t gotTrailer = readAt(fd, trailer, sizeof trailer, size - sizeof trailer);
    if (gotTrailer < 0)
        return failSystem(error, "cannot read the file", errno);
    if (gotTrailer != ssize_t(sizeof trailer))
        return refuseChanged();
    if (!endsInSignature(trailer, sizeof trailer))
        return refuse(error, "no signature");
    const uint32_t signatureSize = (uint32_t(trailer[0]) << 24) | (uint32_t(trailer[1]) << 16)
        | (uint32_t(trailer[2]) << 8) | uint32_t(trailer[3]);
    if (signatureSize == 0 || signatureSize > kMaxSignatureSize || signatureSize > size - kSignatureTrailerSize)
        return refuse(error, "damaged signature trailer");
    const uint64_t contentSize = size - kSignatureTrailerSize - signatureSize;
    std::vector<unsigned char> signature(signatureSize);
    const ssize_t gotSignature = readAt(fd, signature.data(), signature.size(), contentSize);
    if (gotSignature < 0)
        return failSystem(error, "cannot read the file", errno);
    if (gotSignature != ssize_t(signature.size()))
        return refuseChanged();

    const unsigned char *cursor = signature.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, long(signatureSize)));
    if (!cms || cursor != signature.data() + signatureSize)
        return unchangedSince(fd, st) ? fail(error, "damaged signature") : refuseChanged();
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get()))
        return refuse(error, "not a detached signature");
    // A digest that collisions can be made for lets one signed file's signature pass for another's.
    STACK_OF(CMS_SignerInfo) *signerInfos = CMS_get0_SignerInfos(cms.get());
    for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i) {
        X509_ALGOR *digest = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signerInfos, i), nullptr, nullptr, &digest, nullptr);
        const ASN1_OBJECT *algorithm = nullptr;
        if (digest)
            X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
        if (!algorithm || strongDigest(OBJ_obj2nid(algorithm)))
            continue;
        const int nid = OBJ_obj2nid(algorithm);
        char name[80] = "";
        if (nid == NID_undef)
            OBJ_obj2txt(name, sizeof name, algorithm, 1);
        return refuse(error,
            std::string("the signature's message digest ") + (nid == NID_undef ? name : OBJ_nid2sn(nid))
                + " is weaker than SHA-256");
    }

    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1)
        return fail(error, "cannot load the trust store");
    // CMS verification checks the chain for e-mail signing unless told otherwise.
    const int purpose = codeSigningPurpose();
    if (purpose < 0 || X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), purpose) != 1)
        return fail(error, "cannot set the code-signing purpose");

    FilePrefix prefix { fd, 0, contentSize, false };
    BioPtr content(newFilePrefixBio(&prefix));
    if (!content)
        return fail(error, "out of memory");
    const bool verified = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) == 1;
    // Bytes read while the file was cut short or rewritten are no verdict on the file, whichever way they fell.
    if (prefix.cutShort || !unchangedSince(fd, st))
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

// Reads the certificates of a chain file into chain, each once and never the signer's own. Every PEM block must be
// a certificate read whole, and there must be one at least: a chain that is partly read would travel without the
// intermediates it was given for, and the signature then verifies nowhere.
bool readChain(BIO *file, const std::string &path, const X509 *signer, STACK_OF(X509) * chain, std::string *error)
{
    const std::string shown = "the chain " + shownName(path);
    int blocks = 0;
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        const int read = PEM_read_bio(file, &name, &header, &data, &length);
        std::unique_ptr<char, void (*)(void *)> nameOwner(name, [](void *p) { OPENSSL_free(p); });
        std::unique_ptr<char, void (*)(void *)> headerOwner(header, [](void *p) { OPENSSL_free(p); });
        std::unique_ptr<unsigned char, void (*)(void *)> dataOwner(data, [](void *p) { OPENSSL_free(p); });
        if (read != 1) {
            const unsigned long code = ERR_peek_last_error();
            // No further block begins: the file's end, after the text that PEM lets stand between blocks.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                if (blocks == 0)
                    return refuse(error, shown + " holds no PEM certificate; nothing was signed");
                ERR_clear_error();
                return true;
            }
            return fail(error,
                shown + " does not parse after its " + std::to_string(blocks) + " certificate(s); nothing was signed");
        }
        ++blocks;
        const std::string which = shown + ": block " + std::to_string(blocks);
        if (std::strcmp(name, PEM_STRING_X509) != 0 && std::strcmp(name, PEM_STRING_X509_OLD) != 0)
            return refuse(error, which + " is a " + name + ", not a CERTIFICATE; nothing was signed");
        const unsigned char *cursor = data;
        X509Ptr extra(d2i_X509(nullptr, &cursor, length));
        if (!extra || cursor != data + length)
            return fail(error, which + " is not a certificate read whole; nothing was signed");
        // CMS refuses a certificate it holds already (reporting it as a malloc failure): a chain file that repeats
        // one, or that starts with the signer's own, as bundles often do, travels with each certificate once.
        bool known = X509_cmp(extra.get(), signer) == 0;
        for (int i = 0; !known && i < sk_X509_num(chain); ++i)
            known = X509_cmp(extra.get(), sk_X509_value(chain, i)) == 0;
        if (known)
            continue;
        if (sk_X509_push(chain, extra.get()) <= 0)
            return fail(error, "out of memory");
        extra.release();
    }
}

} // namespace

bool verifySignedFile(const std::string &path, std::string *error)
{
    // Every read goes through the descriptor: a file cut short while it is checked reads short and is refused,
    // where a mapping of it would end the process on SIGBUS. Non-blocking, so that a named pipe at the path is
    // refused at once rather than waited on for ever.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return failSystem(error, "cannot read the file", errno);
    return verifyOpenFile(file.get(), error);
}

bool signFile(const std::string &path, const std::string &keyPath, const std::string &certPath,
    const std::string &chainPath, std::string *error)
{
    ERR_clear_error();
    FileDescriptor keyFile;
    if (!openRegularFile(keyPath, "the key", &keyFile, error))
        return false;
    BioPtr keyBio(BIO_new_fd(keyFile.get(), BIO_NOCLOSE));
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return fail(error, "cannot read the key " + shownName(keyPath));
    FileDescriptor certFile;
    if (!openRegularFile(certPath, "the certificate", &certFile, error))
        return false;
    BioPtr certBio(BIO_new_fd(certFile.get(), BIO_NOCLOSE));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return fail(error, "cannot read the certificate " + shownName(certPath));
    // CMS would fail on it only once it signs, with a reason that names no key.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return refuse(error,
            "signing failed: the key " + shownName(keyPath) + " does not belong to the certificate "
                + shownName(certPath) + "; nothing was signed");
    if (const char *missing = missingSignerUsage(cert.get()))
        return refuse(error, std::string(missing) + ", so its signatures never verify; nothing was signed");
    CertStackPtr chain(sk_X509_new_null());
    if (!chain)
        return fail(error, "out of memory");
    if (!chainPath.empty()) {
        FileDescriptor chainFile;
        if (!openRegularFile(chainPath, "the chain", &chainFile, error))
            return false;
        BioPtr chainBio(BIO_new_fd(chainFile.get(), BIO_NOCLOSE));
        if (!chainBio)
            return fail(error, "out of memory");
        if (!readChain(chainBio.get(), chainPath, cert.get(), chain.get(), error))
            return false;
    }

    // The file is reached through its folder's descriptor, by its last name alone, which must be the file itself:
    // a link there would have the target replaced by a copy that the link's owner chose the place of.
    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return refuse(error, "not a regular file; nothing was signed");
    const FileDescriptor release(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!release.valid())
        return failSystem(error, "cannot open the file's folder " + shownName(folderPath), errno);
    // Read through the descriptor, not a mapping read whole: an installer of any size (2 GiB and more too) is
    // signed over every byte without becoming resident memory. Non-blocking, so that a named pipe is refused at once.
    FileDescriptor in(::openat(release.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    if (!in.valid()) {
        const int err = errno;
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(release.get(), name.c_str(), target, sizeof target);
        if (length >= 0) {
            struct stat targetSt
            {
            };
            const std::string unreadable = ::fstatat(release.get(), name.c_str(), &targetSt, 0) == 0
                ? std::string()
                : std::string(", which cannot be read: ") + std::strerror(errno);
            return refuse(error,
                "is a symbolic link (to " + shownName(std::string(target, size_t(length))) + unreadable
                    + "), which is not signed in its place; sign its target by its own path; nothing was signed");
        }
        return failSystem(error, "cannot read the file", err);
    }
    if (fstat(in.get(), &st) != 0)
        return failSystem(error, "cannot read the file", errno);
    if (!S_ISREG(st.st_mode))
        return refuse(error, "not a regular file; nothing was signed");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char tail[kSignatureTrailerSize];
    if (size >= kSignatureTrailerSize) {
        if (!readAllAt(in.get(), tail, sizeof tail, size - sizeof tail))
            return failSystem(error, "cannot read the file", errno);
        if (endsInSignature(tail, sizeof tail))
            return refuse(error, "the file already carries a signature; sign the unsigned file instead");
    }

    PartialFile partial;
    std::string why;
    if (!partial.create(release.get(), &why))
        return refuse(error, why + "; nothing was signed");
    FileDescriptor &out = partial.descriptor();
    // One pass: each byte is copied as it is hashed, so the signature covers what the signed file carries.
    CopyingSource copy { in.get(), out.get(), 0, false, false, 0 };
    BioPtr content(newCopyingSourceBio(&copy));
    // CMS reads its content a kilobyte at a time; a buffer in front saves a system call for each.
    BioPtr buffered(content ? BIO_new(BIO_f_buffer()) : nullptr);
    if (!buffered || BIO_set_read_buffer_size(buffered.get(), kReadBufferSize) != 1)
        return fail(error, "out of memory");
    BIO *source = BIO_push(buffered.get(), content.release());
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), source, CMS_BINARY | CMS_DETACHED));
    if (copy.failed)
        return failSystem(error,
            (copy.readFailed ? "cannot read the file" : "cannot copy the file") + std::string("; nothing was signed"),
            copy.failure);
    // A failure inside the signing may come before the content is read at all: its own reason, not a change.
    if (!cms)
        return fail(error, "signing failed; nothing was signed");
    // A file written to while it was read would carry other bytes than those signed, or be cut to its first size.
    const std::string changed
        = "the file changed while it was being signed; nothing was signed: sign it again once it is complete";
    if (copy.copied != size || !unchangedSince(in.get(), st))
        return refuse(error, changed);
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

    // The permission bits alone, as a copy gets them: set-user-ID or set-group-ID bits would make the copy, which
    // belongs to the signer, run as the signer for whoever runs it.
    const bool written = ftruncate(out.get(), off_t(size)) == 0
        && lseek(out.get(), off_t(size), SEEK_SET) == off_t(size)
        && writeAll(out.get(), der, static_cast<size_t>(derSize)) && writeAll(out.get(), trailer, sizeof trailer)
        && fchmod(out.get(), st.st_mode & 0777) == 0;
    if (!written)
        return failSystem(error, "cannot write the signed file; nothing was signed", errno);
    // Checked as the updater will check it, before it replaces anything: a signature that cannot verify would
    // only leave an installer that no user can install and that cannot be signed again.
    if (!verifyOpenFile(out.get(), &why)) {
        std::string advice = "; nothing was signed. The updater accepts a signature only where its certificate is"
                             " valid now and chains to a root that the user's machine trusts; here that is this"
                             " machine's trust store, or the root named by SSL_CERT_FILE";
        if (chainPath.empty())
            advice += "; when an intermediate CA issued the certificate, sign with --chain CHAIN.pem holding the"
                      " intermediates, so that they travel with the signature";
        return refuse(error, "the signed copy does not verify: " + why + advice);
    }
    if (out.close() != 0)
        return failSystem(error, "cannot write the signed file; nothing was signed", errno);
    // Checked again as late as can be: a change from here on is one the rename would silently undo.
    if (!unchangedSince(in.get(), st))
        return refuse(error, changed);
    struct stat named
    {
    };
    if (::fstatat(release.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, st))
        return refuse(error, "the file was replaced by another while it was being signed; nothing was signed");
    if (!partial.placeAt(name, &why))
        return refuse(error, why + "; nothing was signed");
    return true;
}

void removePartialSignedFile()
{
    if (g_partial.armed.load())
        removePartialIn(g_partial.releaseFd, g_partial.folderFd, g_partial.folderName, g_partial.partialName);
}

std::string shownName(const std::string &name)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    const auto escape = [&shown](unsigned char byte) {
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 15];
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
    const size_t size = name.size();
    for (size_t at = 0; at < size;) {
        const unsigned char lead = bytes[at];
        if (lead == '\\') {
            shown += "\\\\";
            ++at;
            continue;
        }
        if (lead >= 0x20 && lead < 0x7f) {
            shown += char(lead);
            ++at;
            continue;
        }
        // A UTF-8 sequence of a printable character stays as it is; anything else shows byte by byte.
        const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2
            : lead >= 0xe0 && lead <= 0xef                 ? 3
            : lead >= 0xf0 && lead <= 0xf4                 ? 4
                                                           : 0;
        uint32_t code = length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        bool valid = length > 0 && at + length <= size;
        for (size_t i = 1; valid && i < length; ++i) {
            valid = (bytes[at + i] & 0xc0) == 0x80;
            code = (code << 6) | (bytes[at + i] & 0x3f);
        }
        valid = valid
            && code >= (length == 2  ? 0xa0u
                       : length == 3 ? 0x800u
                                     : 0x10000u)
            && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (!valid) {
            escape(lead);
            ++at;
            continue;
        }
        shown.append(name, at, length);
        at += length;
    }
    return shown;
}

} // namespace platform
