"""Prepares the update end-to-end test: a minisign key pair, a test CA with a
certificate for 127.0.0.1, and the talvorin program built twice in its own
build directory, as 0.1.7 and as 0.1.6, both trusting only that CA, looking
for updates at the loopback feed and verifying against the test key.

Usage: update_builds.py --source DIR --work DIR [--cmake PATH] [--jobs N]

Writes into the work directory: keys/, tls/, build/ (the sub-build),
talvorin-0.1.7, talvorin-0.1.6 and settings.json, which the test reads.
Keys and certificates are made once and kept, so later runs rebuild only what
the version change touches."""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys

FEED_PORT = 47871
FEED_URL = f"https://127.0.0.1:{FEED_PORT}/latest.json"
# The program's service is not used by the update test; a closed loopback port.
SERVICE_URL = "http://127.0.0.1:47869"
OLD_VERSION = "0.1.6"
NEW_VERSION = "0.1.7"


def run(args, **kwargs):
    print("+", " ".join(args), flush=True)
    subprocess.run(args, check=True, **kwargs)


def make_keys(keys):
    secret, public = os.path.join(keys, "update.key"), os.path.join(keys, "update.pub")
    if not (os.path.exists(secret) and os.path.exists(public)):
        os.makedirs(keys, exist_ok=True)
        for path in (secret, public):
            if os.path.exists(path):
                os.remove(path)
        run(["minisign", "-G", "-W", "-p", public, "-s", secret], stdin=subprocess.DEVNULL)
    with open(public, "rb") as f:
        return secret, base64.b64encode(f.read()).decode()


def make_tls(tls):
    ca_key, ca_cert = os.path.join(tls, "ca.key"), os.path.join(tls, "ca.pem")
    key, cert = os.path.join(tls, "server.key"), os.path.join(tls, "server.pem")
    if all(os.path.exists(p) for p in (ca_key, ca_cert, key, cert)):
        return ca_cert, cert, key
    os.makedirs(tls, exist_ok=True)
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
         "-keyout", ca_key, "-out", ca_cert, "-days", "3650", "-subj", "/CN=Talvorin update test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"], stderr=subprocess.DEVNULL)
    csr = os.path.join(tls, "server.csr")
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", key,
         "-out", csr, "-subj", "/CN=127.0.0.1"], stderr=subprocess.DEVNULL)
    extensions = os.path.join(tls, "server.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-sha256", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-out", cert, "-days", "3650", "-extfile", extensions],
        stderr=subprocess.DEVNULL)
    return ca_cert, cert, key


def build(cmake, source, build_dir, version, pubkey, ca_cert, jobs, out):
    run([cmake, "-S", source, "--preset", "update-e2e", "-B", build_dir,
         f"-DTALVORIN_VERSION={version}",
         f"-DTALVORIN_SERVICE_URL={SERVICE_URL}",
         f"-DTALVORIN_UPDATE_ENDPOINTS={FEED_URL}",
         f"-DTALVORIN_UPDATE_PUBKEY={pubkey}",
         f"-DTALVORIN_UPDATE_CA_BUNDLE={ca_cert}"], stdout=subprocess.DEVNULL)
    run([cmake, "--build", build_dir, "--target", "talvorin", f"-j{jobs}"])
    shutil.copy2(os.path.join(build_dir, "host", "talvorin"), out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    options = parser.parse_args()
    work = os.path.abspath(options.work)
    os.makedirs(work, exist_ok=True)

    secret_key, pubkey = make_keys(os.path.join(work, "keys"))
    ca_cert, server_cert, server_key = make_tls(os.path.join(work, "tls"))
    build_dir = os.path.join(work, "build")
    programs = {}
    # The new version first: the old one is what the build directory is left
    # configured as, and what a developer trying it by hand starts from.
    for version in (NEW_VERSION, OLD_VERSION):
        programs[version] = os.path.join(work, f"talvorin-{version}")
        build(options.cmake, options.source, build_dir, version, pubkey, ca_cert,
              options.jobs, programs[version])
    with open(programs[OLD_VERSION], "rb") as old, open(programs[NEW_VERSION], "rb") as new:
        if old.read() == new.read():
            sys.exit("the 0.1.6 and 0.1.7 builds are identical; the version did not reach the program")

    with open(os.path.join(work, "settings.json"), "w") as f:
        json.dump({
            "feed_port": FEED_PORT,
            "feed_url": FEED_URL,
            "pubkey": pubkey,
            "secret_key": secret_key,
            "ca_cert": ca_cert,
            "server_cert": server_cert,
            "server_key": server_key,
            "old_version": OLD_VERSION,
            "new_version": NEW_VERSION,
            "programs": programs,
        }, f, indent=2)
    print(f"update test builds ready in {work}")


if __name__ == "__main__":
    main()
