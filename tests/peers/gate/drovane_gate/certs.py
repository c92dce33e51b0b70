"""Throwaway certificates for the test gate, made with the openssl command line.

The CA and the server key are ECDSA P-256: the client offers only
rsa_pkcs1_sha256, ecdsa_secp256r1_sha256 and ed25519, and under TLS 1.3 an RSA
key would have to sign with RSA-PSS, which the client does not offer (the
"rsa" key type exists only to show exactly that failure).
"""
import ipaddress
import os
import ssl
import subprocess
import tempfile

OPENSSL = "/usr/bin/openssl"


def default_names(host):
    names = ["localhost", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"]
    if host not in names and host not in ("0.0.0.0", "::"):
        names.insert(0, host)
    return names


def _run(*args):
    subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(ca_dir):
    """Makes ca.pem/ca.key in ca_dir unless they exist; returns ca.pem's path."""
    os.makedirs(ca_dir, mode=0o700, exist_ok=True)
    ca_pem = os.path.join(ca_dir, "ca.pem")
    ca_key = os.path.join(ca_dir, "ca.key")
    if not (os.path.exists(ca_pem) and os.path.exists(ca_key)):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Drovane Test Gate CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return ca_pem


def _san(names):
    parts = []
    for n in names:
        try:
            ipaddress.ip_address(n)
            parts.append("IP:" + n)
        except ValueError:
            parts.append("DNS:" + n)
    return ",".join(parts)


def issue(ca_dir, names, key_type="ec"):
    """A fresh server certificate for `names`; returns (ca.pem, server.pem, server.key)."""
    ca_pem = make_ca(ca_dir)
    ca_key = os.path.join(ca_dir, "ca.key")
    work = tempfile.mkdtemp(prefix="srv-", dir=ca_dir)
    key = os.path.join(work, "server.key")
    csr = os.path.join(work, "server.csr")
    pem = os.path.join(work, "server.pem")
    ext = os.path.join(work, "ext.cnf")
    if key_type == "rsa":
        newkey = ["-newkey", "rsa:2048"]
    else:
        newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _run("req", "-new", *newkey, "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=drovane test gate")
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + _san(names) + "\n")
    _run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


def server_context(server_pem, server_key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(server_pem, server_key)
    return ctx
