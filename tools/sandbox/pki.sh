#!/usr/bin/env bash
# Makes the sandbox's throw-away certificates and keys in a folder:
#   ca.pem/ca.key              the sandbox root CA
#   cloud.pem/cloud.key        the fake cloud's HTTPS certificate (127.0.0.1)
#   broker.pem/broker.key      the broker's certificate (CN and O as the agent expects them)
#   provider.pem, provider.pub the provider's RSA key pair; provider.b64 is the one-line Base64
#                              of its DER PKCS#8 form, as PROVIDER_PRIVATE_KEY holds it
set -euo pipefail
dir=$1
broker_cn=${2:-broker.sandbox.local}
broker_org=${3:-Sandbox Broker}
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/O=Sandbox CA/CN=Sandbox Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

leaf() { # name cn org
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/O=$3/CN=$2" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
leaf cloud 127.0.0.1 "Sandbox Cloud"
leaf broker "$broker_cn" "$broker_org"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out provider.pem 2>/dev/null
openssl pkey -in provider.pem -pubout -out provider.pub
openssl pkcs8 -topk8 -nocrypt -in provider.pem -outform DER | base64 -w0 >provider.b64
chmod 600 ./*.key provider.pem provider.b64
