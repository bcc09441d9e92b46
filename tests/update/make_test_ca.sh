#!/usr/bin/env bash
# Makes a throw-away code-signing PKI in the given folder for the tests:
#   ca.pem                  the trusted root (tests point SSL_CERT_FILE at it)
#   good.{key,pem}          leaf with the code-signing usage, valid now
#   expired.{key,pem}       same usage, validity over long ago
#   future.{key,pem}        same usage, valid only from 2090 on
#   pss.{key,pem}           same usage, an RSA-PSS key
#   noeku.{key,pem}         leaf without any extended key usage
#   email.{key,pem}         leaf with the e-mail protection usage only
#   serverauth.{key,pem}    leaf with the server authentication usage only (a web server's certificate)
#   untrusted.{key,pem}     code-signing leaf of a second root that nobody trusts
#   keyenc.{key,pem}        code-signing leaf whose key usage is key encipherment only
#   chained.{key,pem}       code-signing leaf under an intermediate without usage limits (chained.chain.pem)
#   mailchained.{key,pem}   code-signing leaf under an intermediate limited to e-mail (mailchained.chain.pem)
set -euo pipefail
out=${1:?folder}
mkdir -p "$out"
cd "$out"

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = placeholder
[ root ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ codesign ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[ intermediate ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[ mailintermediate ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = emailProtection
[ keyenc ]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
[ noeku ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
[ email ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
[ serverauth ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
CNF

make_root() { # name cn
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
        -config ca.cnf -extensions root -sha256 2>/dev/null
}

make_leaf() { # name cn issuer extensions startdate enddate [key]
    local dir="db-$3"
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir/newcerts"
        : > "$dir/index.txt"
        echo 1000 > "$dir/serial"
    fi
    openssl req -newkey ${7:-rsa:2048} -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" -config ca.cnf 2>/dev/null
    (cd "$dir" && openssl ca -batch -config ../ca.cnf -cert "../$3.pem" -keyfile "../$3.key" \
        -extensions "$4" -startdate "$5" -enddate "$6" -notext -in "../$1.csr" -out "../$1.pem" 2>/dev/null)
    rm -f "$1.csr"
}

make_root ca "Quorvel Test Root"
make_root otherca "Quorvel Untrusted Root"
make_leaf good "Quorvel Test Publisher" ca codesign 20200101000000Z 20991231000000Z
make_leaf expired "Quorvel Expired Publisher" ca codesign 20100101000000Z 20110101000000Z
make_leaf future "Quorvel Future Publisher" ca codesign 20900101000000Z 20991231000000Z
make_leaf pss "Quorvel PSS Publisher" ca codesign 20200101000000Z 20991231000000Z "rsa-pss -pkeyopt rsa_keygen_bits:2048"
make_leaf noeku "Quorvel Plain Publisher" ca noeku 20200101000000Z 20991231000000Z
make_leaf email "Quorvel Mail Publisher" ca email 20200101000000Z 20991231000000Z
make_leaf serverauth "Quorvel Web Server" ca serverauth 20200101000000Z 20991231000000Z
make_leaf untrusted "Quorvel Stranger" otherca codesign 20200101000000Z 20991231000000Z
make_leaf keyenc "Quorvel Cipher Publisher" ca keyenc 20200101000000Z 20991231000000Z
make_leaf interca "Quorvel Test Intermediate" ca intermediate 20200101000000Z 20991231000000Z
make_leaf mailca "Quorvel Mail Intermediate" ca mailintermediate 20200101000000Z 20991231000000Z
make_leaf chained "Quorvel Chained Publisher" interca codesign 20200101000000Z 20991231000000Z
make_leaf mailchained "Quorvel Mail-Chained Publisher" mailca codesign 20200101000000Z 20991231000000Z
cp interca.pem chained.chain.pem
cp mailca.pem mailchained.chain.pem
mkdir -p empty-dir
