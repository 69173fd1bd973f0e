"""Orca, the desktop's screen reader, running headless on the private
desktop's accessibility bus with everything it says written to a log.

Orca sends each utterance to its "speech" logger (kept for its own regression
tests) before it hands it to a speech server. The launcher below adds a file
handler to that logger, one utterance a line as a JSON string, written as it
is said. There is no speech server: Orca's attempt to start one fails at once
and it goes on without sound, saying everything all the same."""

import json
import os
import re
import subprocess
import time

import harness

ORCA = "/usr/bin/orca"
# Debian's own interpreter: Orca and its AT-SPI bindings live in its path.
PYTHON = "/usr/bin/python3"

LOGGING_ORCA = """
import json, logging, runpy, sys

class Utterances(logging.Handler):
    def __init__(self, path):
        super().__init__()
        self.out = open(path, "w", encoding="utf-8")

    def emit(self, record):
        self.out.write(json.dumps(record.getMessage(), ensure_ascii=False) + "\\n")
        self.out.flush()

logging.getLogger("speech").addHandler(Utterances(sys.argv[1]))
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# What the speech logger receives: "SPEECH OUTPUT: '<text>'", with the voice
# appended when it is not the default one (" voice=uppercase").
UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*)'(?: voice=\w+)?", re.S)


def available():
    return os.path.exists(ORCA) and os.path.exists(PYTHON)


class ScreenReader:
    """Orca for the length of a with block, on the bus of `env` (the private
    desktop's environment, with the accessibility bridge on)."""

    def __init__(self, root, env):
        self.prefs = os.path.join(root, "orca-prefs")
        self.log_path = os.path.join(root, "orca-speech.log")
        self.output_path = os.path.join(root, "orca.out")
        # The program runs in the seller's locale; Orca itself speaks English
        # here, so that what it says of roles and states reads the same in
        # every test.
        self.env = harness.in_locale(env, "C.UTF-8")
        # Nothing is played: the speech server's address leads nowhere and the
        # command that would start one fails.
        self.env["SPEECHD_ADDRESS"] = "unix_socket:" + os.path.join(root, "no-speech-server")
        self.env["SPEECHD_CMD"] = "/bin/false"
        self.process = None
        self._said = []
        self._read = 0

    def __enter__(self):
        os.makedirs(self.prefs, exist_ok=True)
        # Orca's defaults, and an item's position in its group ("1 of 2"), as
        # its setting "Speak object's position" has it.
        profile = {"profile": ["Default", "default"], "enablePositionSpeaking": True}
        with open(os.path.join(self.prefs, "user-settings.conf"), "w") as out:
            json.dump({"general": dict(profile), "profiles": {"default": profile},
                       "pronunciations": {}, "keybindings": {}}, out)
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen(
                [PYTHON, "-c", LOGGING_ORCA, self.log_path, ORCA, "--user-prefs", self.prefs],
                env=self.env, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self.wait_for("Screen reader on", timeout=60)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        harness.stop_process_group(self.process)
        return False

    def spoken(self):
        """Everything Orca has said so far, one utterance an item."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self._read)
                while line := log.readline():
                    if not line.endswith(b"\n"):
                        break  # the rest of it is still being written
                    self._read += len(line)
                    found = UTTERANCE.fullmatch(json.loads(line))
                    if found:
                        self._said.append(found.group(1))
        except FileNotFoundError:
            pass
        return list(self._said)

    def mark(self):
        """The position after what has been said so far."""
        return len(self.spoken())

    def since(self, mark):
        return self.spoken()[mark:]

    def wait_for(self, text, after=0, timeout=30):
        """Waits until an utterance after position `after` holds `text`;
        returns the position after that utterance."""
        deadline = time.monotonic() + timeout
        while True:
            said = self.spoken()
            for index in range(after, len(said)):
                if text in said[index]:
                    return index + 1
            if self.process.poll() is not None:
                raise AssertionError(f"Orca ended (status {self.process.returncode}): "
                                     f"{self.output()[-2000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"Orca did not say {text!r} within {timeout} s; "
                                     f"it said {said[after:]!r}")
            time.sleep(0.1)

    def output(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as out:
            return out.read()
