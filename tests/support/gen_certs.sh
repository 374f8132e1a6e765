#!/usr/bin/env bash
# gen_certs.sh OUT_DIR HOST - throwaway test CA and a leaf for HOST signed by it.
# Writes: ca.key ca.crt server.key server.crt (SAN DNS:HOST)
#         server.spki (base64 SHA-256 of the leaf's DER SubjectPublicKeyInfo, the form that
#         Chromium's --ignore-certificate-errors-spki-list wants)
set -euo pipefail
out=$1
host=$2
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.crt" -days 3650 -subj "/CN=Vexo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=$host" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:$host" > "$tmp/server.ext"
# Chromium refuses leaves that live longer than 398 days.
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" \
  -CAcreateserial -days 365 -sha256 -extfile "$tmp/server.ext" -out "$tmp/server.crt" 2>/dev/null

openssl x509 -in "$tmp/server.crt" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64 > "$tmp/server.spki"

# Move into place last, so an interrupted run leaves no half set behind.
mv "$tmp/ca.key" "$tmp/server.key" "$tmp/server.crt" "$tmp/server.spki" .
mv "$tmp/ca.crt" .
