"""The parts of the update end-to-end test that trying it by hand shares: the
release host on loopback HTTPS, publishing 0.1.7 with the release tooling, and
installing a program as an application bundle."""

import http.server
import os
import shutil
import ssl
import subprocess
import threading

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE_TOOL = os.path.join(SOURCE_DIR, "tools", "release", "make-release")
INFO_PLIST_TOOL = os.path.join(SOURCE_DIR, "tools", "release", "info-plist")


def publish(settings, feed_dir, notes, tamper=False, version=None):
    """Runs the release tooling on the new program (or the given version's)
    into feed_dir; with tamper, spoils one byte of the archive afterwards and
    keeps its signature. Returns the finished release tool's process."""
    version = version or settings["new_version"]
    made = subprocess.run(
        [RELEASE_TOOL, "--exe", settings["programs"][version],
         "--version", version, "--secret-key", settings["secret_key"],
         "--out", feed_dir, "--base-url", f"https://127.0.0.1:{settings['feed_port']}",
         "--notes", notes],
        capture_output=True, text=True, timeout=300)
    if made.returncode == 0 and tamper:
        archive = next(os.path.join(feed_dir, n) for n in os.listdir(feed_dir)
                       if n.endswith(".tar.gz"))
        with open(archive, "r+b") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(size // 3)
            byte = f.read(1)
            f.seek(size // 3)
            f.write(bytes([byte[0] ^ 0x5A]))
    return made


def install_bundle(settings, program, version, folder):
    """Installs program as folder/Talvorin.app; returns the bundle and its executable."""
    bundle = os.path.join(folder, "Talvorin.app")
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos)
    executable = os.path.join(macos, "talvorin")
    shutil.copy2(program, executable)
    os.chmod(executable, 0o755)
    plist = subprocess.run(
        [INFO_PLIST_TOOL, "CFBundleExecutable=talvorin", "CFBundleIdentifier=com.talvorin.desktop",
         "CFBundleName=Talvorin", "CFBundlePackageType=APPL",
         f"CFBundleShortVersionString={version}", f"CFBundleVersion={version}"],
        capture_output=True, check=True, timeout=30)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
        f.write(plist.stdout)
    return bundle, executable


class FeedServer:
    """The release host on loopback HTTPS. The archive's second half waits for
    release_archive(), so the test can watch the download in progress."""

    def __init__(self, directory, port, cert, key, hold_archive=True):
        self.directory = directory
        self.port = port
        self.cert, self.key = cert, key
        self.requests = []
        self.gate = threading.Event()
        if not hold_archive:
            self.gate.set()
        self.server = None
        self.thread = None

    def __enter__(self):
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                feed.requests.append((self.path, self.headers.get("Accept"),
                                      self.headers.get("User-Agent")))
                name = self.path.lstrip("/")
                path = os.path.join(feed.directory, name)
                if "/" in name or not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                archive = name.endswith(".tar.gz")
                self.send_response(200)
                self.send_header("Content-Type",
                                 "application/gzip" if archive else "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not archive:
                    self.wfile.write(body)
                    return
                half = len(body) // 2
                self.wfile.write(body[:half])
                self.wfile.flush()
                feed.gate.wait(timeout=300)
                self.wfile.write(body[half:])

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def release_archive(self):
        self.gate.set()

    def __exit__(self, *exc):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
        return False

    def paths(self):
        return [request[0] for request in self.requests]
